import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setDisplayDecryptor } from './display';
import { GatewayClient } from './gateway';
import { installGatewayHandlers, mentions, notificationFor, type ShellEnvironment } from './handlers';
import { groupChannels, toMessageEntry } from './mappers';
import type { Message } from './records';
import { KEY_NOTIFY, localStore } from './storage';
import {
  useChannelStore,
  useConversationStore,
  useMemberStore,
  useMessageStore,
  useSendRefusalStore,
  useServerStore,
  useThreadStore,
} from './stores';

const reset = <T,>(s: { setState(v: T, replace: true): void; getInitialState(): T }) =>
  s.setState(s.getInitialState(), true);

const msg = (id: string, extra: Partial<Message> = {}): Message => ({
  id,
  channel_id: 'c1',
  author_id: 'u2',
  author_name: 'Bo',
  created_at: '2026-12-16T09:00:00Z',
  body: 'hello',
  ...extra,
});

let focused = true;
let shown: { title: string; body: string; click: () => void }[] = [];
let focusCalls = 0;
const env: ShellEnvironment = {
  hasFocus: () => focused,
  notificationPermission: () => 'granted',
  showNotification: (title, body, click) => shown.push({ title, body, click }),
  focusWindow: () => void focusCalls++,
  signedOut: () => {},
};

let g: GatewayClient;
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  for (const s of [useServerStore, useChannelStore, useMemberStore, useMessageStore, useThreadStore, useConversationStore]) {
    reset(s as never);
  }
  focused = true;
  shown = [];
  focusCalls = 0;
  localStore.set(KEY_NOTIFY, '1');
  useServerStore.getState().setServers([{ id: 's1', name: 'S', owner_id: 'owner' }]);
  useChannelStore.getState().setGroups(
    groupChannels(
      [
        { id: 'c1', name: 'general', kind: 'text', position: 0 },
        { id: 'sec', name: 'vault', kind: 'text', position: 1, e2ee: true },
      ],
      [],
    ),
  );
  useMemberStore.getState().setMe({ id: 'me', name: 'Ann', status: 'online', role: 'member' });
  g = new GatewayClient({ url: 'ws://x', WebSocket: undefined, getToken: () => null });
  installGatewayHandlers(g, env);
});
afterEach(() => {
  setDisplayDecryptor(null);
  localStore.remove(KEY_NOTIFY);
});

describe('message frames', () => {
  it('appends to the channel, decrypting in encrypted channels, in arrival order', async () => {
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    setDisplayDecryptor(async (_ch, ct) => {
      await slow;
      return 'secret:' + ct;
    });
    g.onMessage(msg('m1', { channel_id: 'sec', body: '', ciphertext: 'QUJD' }));
    g.onMessage(msg('m2', { channel_id: 'sec', body: 'plain' }));
    await settle();
    expect(useMessageStore.getState().byChannel.sec).toBeUndefined();
    release();
    await settle();
    expect(useMessageStore.getState().byChannel.sec.map((m) => m.body)).toEqual(['secret:QUJD', 'plain']);
  });

  it('a ciphertext in a channel that is not encrypted keeps the server body', async () => {
    setDisplayDecryptor(() => 'never');
    g.onMessage(msg('m1', { ciphertext: 'QUJD', body: 'visible' }));
    await settle();
    expect(useMessageStore.getState().byChannel.c1[0].body).toBe('visible');
  });

  it('a thread reply for a root that is not loaded changes nothing in the main list', async () => {
    useMessageStore.getState().setHistory('c1', [toMessageEntry(msg('root'), '')]);
    const before = useMessageStore.getState().byChannel.c1;
    g.onMessage(msg('r1', { thread_root: 'elsewhere' }));
    await settle();
    expect(useMessageStore.getState().byChannel.c1).toBe(before);
  });

  it('a thread reply counts on its root and joins the open thread, not the main list', async () => {
    useMessageStore.getState().setHistory('c1', [toMessageEntry(msg('root', { reply_count: 2 }), '')]);
    useThreadStore.getState().openThread('c1', toMessageEntry(msg('root'), ''));
    g.onMessage(msg('r1', { thread_root: 'root' }));
    await settle();
    const list = useMessageStore.getState().byChannel.c1;
    expect(list.map((m) => [m.id, m.replyCount])).toEqual([['root', 3]]);
    expect(useThreadStore.getState().replies.map((r) => r.id)).toEqual(['r1']);
  });

  it('edit decrypts in encrypted channels; delete and reaction reach the store', async () => {
    setDisplayDecryptor((_c, ct) => 'dec:' + ct);
    useMessageStore.getState().setHistory('sec', [toMessageEntry(msg('m1', { channel_id: 'sec' }), '')]);
    g.onMessageEdit({ channel_id: 'sec', message_id: 'm1', body: '', ciphertext: 'Zg==', edited_at: null });
    g.onReaction({ op: 'reaction', channel_id: 'sec', message_id: 'm1', emoji: '👍', count: 1, user_id: 'me', removed: false });
    await settle();
    expect(useMessageStore.getState().byChannel.sec[0]).toMatchObject({
      body: 'dec:Zg==',
      ciphertext: 'Zg==',
      reactions: [{ emoji: '👍', count: 1, reacted: true }],
    });
    g.onMessageDelete({ channel_id: 'sec', message_id: 'm1' });
    await settle();
    expect(useMessageStore.getState().byChannel.sec).toEqual([]);
  });
});

describe('direct conversations', () => {
  it.each([
    ['another user, panel closed', 'u2', false, '', true, 1],
    ['own message', 'me', false, '', true, 0],
    ['open on screen in a focused window', 'u2', true, 'dm1', true, 0],
    ['open on screen but window unfocused', 'u2', true, 'dm1', false, 1],
    ['panel open on another conversation', 'u2', true, 'dm2', true, 1],
  ])('%s: unread +%i', async (_l, author, open, active, hasFocus, bump) => {
    const conv = useConversationStore.getState();
    conv.setDmChannels(['dm1', 'dm2']);
    if (open) conv.openPanel();
    conv.setActiveConversation(active);
    focused = hasFocus;
    g.onMessage(msg('d1', { channel_id: 'dm1', author_id: author }));
    await settle();
    expect(useConversationStore.getState().unread.dm1 ?? 0).toBe(bump);
  });
});

describe('notifications', () => {
  const base = {
    me: { id: 'me', name: 'Ann' },
    notifyOn: true,
    permission: 'granted' as string | null,
    activeChannelId: 'c1',
    focused: false,
    channelName: 'general' as string | null,
  };
  const m = { author_id: 'u2', author_name: 'Bo', channel_id: 'c1' };
  it.each([
    ['a plain message', {}, 'hi', { title: '#general', body: 'Bo: hi' }],
    ['a mention of the name, any case', {}, 'yo @ANN look', { title: '🔔 #general', body: 'Bo: yo @ANN look' }],
    ['@here', {}, '@here raid', { title: '🔔 #general', body: 'Bo: @here raid' }],
    ['@everyone', {}, 'ping @Everyone', { title: '🔔 #general', body: 'Bo: ping @Everyone' }],
    ['an empty body', {}, '', { title: '#general', body: 'Bo: sent a message' }],
    ['a channel not in the store', { channelName: null }, 'x', { title: 'Tarnholm', body: 'Bo: x' }],
    ['the active channel in a focused window', { focused: true }, 'x', null],
    ['the active channel, window unfocused', { focused: false }, 'x', { title: '#general', body: 'Bo: x' }],
    ['another channel in a focused window', { focused: true, activeChannelId: 'c2' }, 'x', { title: '#general', body: 'Bo: x' }],
    ['switched off', { notifyOn: false }, 'x', null],
    ['permission denied', { permission: 'denied' }, 'x', null],
    ['permission not asked', { permission: 'default' }, 'x', null],
    ['no notifications on the platform', { permission: null }, 'x', null],
    ['no current user', { me: null }, 'x', null],
    ['own message', { me: { id: 'u2', name: 'Bo' } }, 'x', null],
  ])('%s', (_l, ctx, body, expected) => {
    expect(notificationFor(m, body, { ...base, ...ctx })).toEqual(expected);
  });

  it.each([
    ['@ann', 'Ann', true],
    ['@annabel', 'Ann', true], // a prefix match counts, as the rule is a plain substring test
    ['ann', 'Ann', false],
    ['mail@here.org', 'x', true],
    ['@', '', false],
  ])('mentions(%j, %j) = %s', (body, name, expected) => {
    expect(mentions(body, name)).toBe(expected);
  });

  it('shows one through the environment with the decrypted text; a click focuses the window', async () => {
    setDisplayDecryptor(() => 'the plan');
    focused = false;
    g.onMessage(msg('m1', { channel_id: 'sec', body: '', ciphertext: 'AA==' }));
    await settle();
    expect(shown.map((s) => [s.title, s.body])).toEqual([['#vault', 'Bo: the plan']]);
    shown[0].click();
    expect(focusCalls).toBe(1);
  });
});

describe('presence, membership and roles', () => {
  it('voice_presence without users empties the channel and sets its count to 0', () => {
    g.onVoicePresence('v1', [{ user_id: 'u1', name: 'A' }]);
    expect(useChannelStore.getState()).toMatchObject({ voiceCounts: { v1: 1 }, voicePresence: { v1: [{ user_id: 'u1' }] } });
    g.onVoicePresence('v1', []);
    expect(useChannelStore.getState().voiceCounts).toEqual({ v1: 0 });
    expect(useChannelStore.getState().voicePresence).toEqual({});
  });

  it('voice_state replaces the counts and the whole presence map', () => {
    g.onVoicePresence('old', [{ user_id: 'u1', name: 'A' }]);
    g.onVoiceState({ v1: [{ user_id: 'u1', name: 'A' }, { user_id: 'u2', name: 'B' }], v2: [] });
    expect(useChannelStore.getState().voiceCounts).toEqual({ v1: 2, v2: 0 });
    expect(Object.keys(useChannelStore.getState().voicePresence)).toEqual(['v1', 'v2']);
  });

  it('member_remove of the current user drops that server even when it is not active', () => {
    useServerStore.getState().setServers([
      { id: 's1', name: 'A', owner_id: 'o' },
      { id: 's2', name: 'B', owner_id: 'o' },
    ]);
    g.onMemberRemove({ server_id: 's2', user_id: 'me' });
    expect(useServerStore.getState().servers.map((s) => s.id)).toEqual(['s1']);
    expect(useServerStore.getState().activeServerId).toBe('s1');
  });

  it('member_remove of another user touches the member list of the active server only', () => {
    const member = (id: string) => ({ id, name: id, status: 'online' as const, role: 'member' as const, roleIds: [] });
    useMemberStore.getState().setMembers([member('u2'), member('u3')]);
    g.onMemberRemove({ server_id: 'other', user_id: 'u2' });
    expect(useMemberStore.getState().members).toHaveLength(2);
    g.onMemberRemove({ server_id: 's1', user_id: 'u2' });
    expect(useMemberStore.getState().members.map((m) => m.id)).toEqual(['u3']);
  });

  it('presence changes the status of a listed member and ignores anyone else', () => {
    const member = (id: string) => ({ id, name: id, status: 'offline' as const, role: 'member' as const, roleIds: [] });
    useMemberStore.getState().setMembers([member('u2'), member('u3')]);
    g.onPresence({ user_id: 'u2', status: 'online' });
    g.onPresence({ user_id: 'stranger', status: 'online' });
    expect(useMemberStore.getState().members.map((m) => [m.id, m.status])).toEqual([
      ['u2', 'online'],
      ['u3', 'offline'],
    ]);
  });

  it('a refused message is noted against the channel in view; other refusals are not', () => {
    useChannelStore.getState().setActiveChannel('c7');
    g.onRefusal({ ref: 'subscribe', error: 'channel not found' });
    expect(useSendRefusalStore.getState().text).toBe('');
    g.onRefusal({ ref: 'message', error: 'read only' });
    expect(useSendRefusalStore.getState()).toMatchObject({ channelId: 'c7', text: 'read only' });
  });

  it('roles_changed bumps refreshNonce for the active server only; ready asks for the voice map', () => {
    g.onRolesChanged({ server_id: 'other' });
    expect(useServerStore.getState().refreshNonce).toBe(0);
    g.onRolesChanged({ server_id: 's1' });
    expect(useServerStore.getState().refreshNonce).toBe(1);
    const spy = vi.spyOn(g, 'requestVoiceState');
    g.onReady();
    expect(spy).toHaveBeenCalledOnce();
  });
});
