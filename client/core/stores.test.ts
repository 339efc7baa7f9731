import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MessageEntry } from './entries';
import { setDisplayDecryptor } from './display';
import {
  clockTime,
  groupChannels,
  memberHoistRole,
  memberRoleColor,
  serverInitials,
  toMemberEntry,
  toMessageEntry,
  toServerEntry,
} from './mappers';
import type { Category, Channel, Message, Role, Server } from './records';
import { KEY_ACTIVE_SERVER, KEY_SPELLCHECK, KEY_TRANSLATE_TO, localStore } from './storage';
import {
  chooseActiveChannel,
  nextReactions,
  useChannelStore,
  useConversationStore,
  useMemberStore,
  useMessageStore,
  usePinStore,
  useServerStore,
  useSpellcheckStore,
  useTranslationTargetStore,
} from './stores';
import { installFetch, json } from './testing/fetch';

const reset = <T,>(s: { setState(v: T, replace: true): void; getInitialState(): T }) =>
  s.setState(s.getInitialState(), true);
beforeEach(() => {
  reset(useServerStore);
  reset(useChannelStore);
  reset(useMemberStore);
  reset(useMessageStore);
  reset(usePinStore);
  reset(useConversationStore);
  localStore.remove(KEY_ACTIVE_SERVER);
});
afterEach(() => {
  vi.unstubAllGlobals();
  setDisplayDecryptor(null);
});

const server = (id: string, name = id, owner = 'o-' + id): Server => ({ id, name, owner_id: owner });
const channel = (id: string, position: number, extra: Partial<Channel> = {}): Channel => ({
  id,
  name: id,
  kind: 'text',
  position,
  ...extra,
});
const message = (id: string, extra: Partial<Message> = {}): Message => ({
  id,
  channel_id: 'c1',
  author_id: 'u2',
  author_name: 'Bo',
  created_at: '2026-12-16T09:05:00Z',
  body: 'hi',
  ...extra,
});
const entry = (id: string, extra: Partial<MessageEntry> = {}): MessageEntry => ({
  ...toMessageEntry(message(id), ''),
  ...extra,
});

describe('serverInitials', () => {
  it.each([
    ['  iron  wolves guild   extra ', 'IWG'],
    ['', '?'],
    ['   ', '?'],
    ['solo', 'S'],
    ['élan vital', 'ÉV'],
    ['🐺 pack', '🐺P'],
  ])('%j -> %s', (name, short) => expect(serverInitials(name)).toBe(short));
});

describe('mappers', () => {
  it('toServerEntry drops null optionals and marks the active one', () => {
    const e = toServerEntry({ ...server('s1', 'Iron'), icon_url: null, banner_url: '/b.png' }, 's1');
    expect(e).toEqual({ id: 's1', name: 'Iron', short: 'I', bannerUrl: '/b.png', active: true });
    expect('iconUrl' in e).toBe(false);
  });

  it('toMessageEntry fills defaults and maps reactions', () => {
    const bare = toMessageEntry(message('m1'), 'u2');
    expect(bare).toMatchObject({
      authorRole: 'founder',
      ciphertext: null,
      pinned: false,
      replyToAuthor: null,
      replyToBody: null,
      replyCount: 0,
      eventId: null,
      attachments: [],
      embeds: [],
    });
    expect('reactions' in bare).toBe(false);
    expect(bare.time).toMatch(/\d{2}.\d{2}/);
    expect(toMessageEntry(message('m1', { created_at: 'garbage' }), '').time).toBe('');
    // The clock follows the interface language, not the machine's: no "01:44 AM" in German.
    expect(clockTime('2031-05-02T01:44:00Z', 'de')).not.toMatch(/AM|PM/);
    expect(clockTime('2031-05-02T13:44:00Z', 'de')).toMatch(/^\d{2}:44$/);
    expect(clockTime('2031-05-02T01:44:00Z', 'en')).toMatch(/AM|PM/);
    const withReactions = toMessageEntry(message('m1', { reactions: [{ emoji: '👍', count: 2, me: true }] }), 'x');
    expect(withReactions.authorRole).toBe('member');
    expect(withReactions.reactions).toEqual([{ emoji: '👍', count: 2, reacted: true }]);
  });

  it.each([
    [{ nickname: 'Nick', display_name: 'Disp', username: 'user' }, 'Nick'],
    [{ nickname: '', display_name: 'Disp', username: 'user' }, 'Disp'],
    [{ nickname: null, display_name: '', username: 'user' }, 'user'],
  ])('toMemberEntry name from %j', (names, expected) => {
    const m = toMemberEntry({ user_id: 'u1', ...names } as never, 'u1');
    expect(m).toMatchObject({ id: 'u1', name: expected, role: 'founder', status: 'online', roleIds: [] });
  });

  it.each([
    ['offline', 'offline'],
    ['online', 'online'],
    [undefined, 'online'],
  ] as const)('toMemberEntry status %s -> %s', (status, expected) => {
    expect(toMemberEntry({ user_id: 'u1', username: 'u', display_name: '', status }, 'o').status).toBe(expected);
  });

  const roles: Role[] = [
    { id: 'red', name: 'Red', permissions: 0, color: 0xff0000, hoist: true, position: 3, is_everyone: false },
    { id: 'top', name: 'Top', permissions: 0, color: null, hoist: false, position: 5, is_everyone: false },
    { id: 'blue', name: 'Blue', permissions: 0, color: 0x0000ff, hoist: true, position: 3, is_everyone: false },
    { id: 'ev', name: '@everyone', permissions: 0, color: 0x123, hoist: true, position: 9, is_everyone: true },
  ];
  it.each([
    [['red', 'top'], '#ff0000', 'red'],
    [['blue', 'red'], '#ff0000', 'red'], // equal positions: the one the server listed first
    [['top'], null, null],
    [['ev'], '#000123', null], // @everyone's colour counts, it never hoists
    [[], null, null],
  ])('member holding %j: colour %s, hoisted under %s', (held, colour, hoist) => {
    expect(memberRoleColor(held, roles)).toBe(colour);
    expect(memberHoistRole(held, roles)?.id ?? null).toBe(hoist);
  });
});

describe('groupChannels', () => {
  const cats: Category[] = [
    { id: 'k2', name: 'Two', position: 2, role_ids: ['r1'] },
    { id: 'k1', name: 'One', position: 1 },
    { id: 'k3', name: 'Empty', position: 3 },
  ];
  it('sorts stably, buckets by category, keeps empty categories, drops unknown ones', () => {
    const groups = groupChannels(
      [
        channel('b', 1, { category_id: 'k1' }),
        channel('a', 1, { category_id: 'k1', kind: 'voice' }),
        channel('lobby', 0),
        channel('news', 0, { category_id: 'k2', announcement: true, kind: 'voice' }),
        channel('odd', 0, { kind: 'forum', e2ee: true }),
        channel('lost', 0, { category_id: 'nope' }),
      ],
      cats,
    );
    expect(groups.map((g) => [g.id, g.label, g.position, g.channels.map((c) => c.id)])).toEqual([
      ['_uncat', 'Channels', -1, ['lobby', 'odd']],
      ['k1', 'One', 1, ['b', 'a']],
      ['k2', 'Two', 2, ['news']],
      ['k3', 'Empty', 3, []],
    ]);
    expect(groups[2].roleIds).toEqual(['r1']);
    expect(groups[1].roleIds).toEqual([]);
    const all = groups.flatMap((g) => g.channels);
    expect(all.find((c) => c.id === 'news')!.kind).toBe('announcement');
    expect(all.find((c) => c.id === 'a')!.kind).toBe('voice');
    expect(all.find((c) => c.id === 'odd')).toMatchObject({ kind: 'text', e2ee: true, roleIds: [] });
  });

  it('yields no "_uncat" group without uncategorised channels', () => {
    expect(groupChannels([channel('a', 0, { category_id: 'k1' })], cats).map((g) => g.id)).toEqual(['k1', 'k2', 'k3']);
  });
});

describe('ServerStore', () => {
  it.each([
    ['keeps the current active server', 's2', 's3', ['s1', 's2', 's3'], 's2'],
    ['falls back to the stored id', 'gone', 's3', ['s1', 's2', 's3'], 's3'],
    ['then to the first server', 'gone', 'also-gone', ['s1', 's2'], 's1'],
    ['an empty list gives ""', 's1', 's1', [], ''],
  ])('setServers %s', (_l, current, stored, ids, expected) => {
    useServerStore.setState({ activeServerId: current, perms: { owner: true, permissions: 0 } });
    localStore.set(KEY_ACTIVE_SERVER, stored);
    useServerStore.getState().setServers(ids.map((id) => server(id)));
    const s = useServerStore.getState();
    expect(s.activeServerId).toBe(expected);
    expect(s.loaded).toBe(true);
    expect(s.perms).toEqual({ owner: true, permissions: 0 }); // untouched
    expect(localStore.get(KEY_ACTIVE_SERVER)).toBe(expected === '' ? null : expected);
    expect(s.servers.filter((x) => x.active).map((x) => x.id)).toEqual(expected ? [expected] : []);
    expect(s.activeOwnerId()).toBe(expected ? 'o-' + expected : '');
  });

  it('setActiveServer clears perms; removeServer of the active one moves to the first', () => {
    const st = useServerStore.getState();
    st.setServers([server('s1'), server('s2'), server('s3')]);
    st.setPerms({ owner: false, permissions: 64 });
    st.setActiveServer('s2');
    expect(useServerStore.getState().perms).toBeNull();
    expect(localStore.get(KEY_ACTIVE_SERVER)).toBe('s2');

    st.setPerms({ owner: false, permissions: 64 });
    st.removeServer('s3'); // not active: nothing else changes
    expect(useServerStore.getState()).toMatchObject({ activeServerId: 's2', perms: { permissions: 64 } });
    st.removeServer('s2');
    const s = useServerStore.getState();
    expect(s).toMatchObject({ activeServerId: 's1', perms: null });
    expect(s.ownerById).toEqual({ s1: 'o-s1' });
    expect(s.servers.map((x) => [x.id, x.active])).toEqual([['s1', true]]);
    st.removeServer('s1');
    expect(useServerStore.getState().activeServerId).toBe('');
    expect(localStore.get(KEY_ACTIVE_SERVER)).toBeNull();
  });
});

describe('ChannelStore', () => {
  const groups = groupChannels(
    [
      channel('v1', 0, { category_id: 'k1', kind: 'voice' }),
      channel('v2', 1, { category_id: 'k1', kind: 'voice' }),
      channel('news', 0, { category_id: 'k2', announcement: true }),
      channel('chat', 1, { category_id: 'k2' }),
    ],
    [
      { id: 'k1', name: 'Voice', position: 0 },
      { id: 'k2', name: 'Text', position: 1 },
    ],
  );
  it.each([
    ['keeps a channel that is still listed', 'chat', groups, 'chat'],
    ['keeps a voice channel that is still listed', 'v2', groups, 'v2'],
    ['skips a voice-only first group to an announcement channel', 'vanished', groups, 'news'],
    ['takes a voice channel when nothing else exists', 'x', groups.slice(0, 1), 'v1'],
    ['gives "" without channels', 'x', [], ''],
  ])('setGroups %s', (_l, current, g, expected) => {
    expect(chooseActiveChannel(g, current)).toBe(expected);
    useChannelStore.setState({ activeChannelId: current });
    useChannelStore.getState().setGroups(g);
    expect(useChannelStore.getState().activeChannelId).toBe(expected);
  });

  it('patchVoicePresence with an empty list deletes the key; maps are copied', () => {
    const st = useChannelStore.getState();
    st.patchVoicePresence('v1', [{ user_id: 'u1', name: 'A' }]);
    const before = useChannelStore.getState().voicePresence;
    st.patchVoicePresence('v1', []);
    const after = useChannelStore.getState().voicePresence;
    expect(after).toEqual({});
    expect(before).toEqual({ v1: [{ user_id: 'u1', name: 'A' }] });
  });
});

describe('MessageStore', () => {
  it('add ignores an id already listed and creates a list when missing', () => {
    const st = useMessageStore.getState();
    st.add('c1', entry('m1'));
    const list = useMessageStore.getState().byChannel.c1;
    st.add('c1', entry('m1', { body: 'echo' }));
    expect(useMessageStore.getState().byChannel.c1).toBe(list);
    st.add('c1', entry('m2'));
    expect(useMessageStore.getState().byChannel.c1.map((m) => m.id)).toEqual(['m1', 'm2']);
    expect(list.map((m) => m.id)).toEqual(['m1']); // the old list was not mutated
  });

  it('a page of history keeps live messages newer than its last one, and only those', () => {
    const st = useMessageStore.getState();
    st.add('c1', entry('9'));
    st.add('c1', entry('12'));
    st.setHistory('c1', [entry('8'), entry('10')]);
    expect(useMessageStore.getState().byChannel.c1.map((m) => m.id)).toEqual(['8', '10', '12']);
  });

  it('update and remove on missing ids change nothing', () => {
    const st = useMessageStore.getState();
    st.update('c9', 'm1', { body: 'x' });
    expect(useMessageStore.getState().byChannel).toEqual({});
    st.setHistory('c1', [entry('m1')]);
    const before = useMessageStore.getState().byChannel;
    st.update('c1', 'nope', { body: 'x' });
    st.remove('c1', 'nope');
    expect(useMessageStore.getState().byChannel).toBe(before);
    st.update('c1', 'm1', { body: 'edited', ciphertext: null });
    expect(useMessageStore.getState().byChannel.c1[0].body).toBe('edited');
    st.remove('c1', 'm1');
    expect(useMessageStore.getState().byChannel.c1).toEqual([]);
  });

  it('requote: the replies to a message follow its edit, then its deletion; other messages are kept', () => {
    const st = useMessageStore.getState();
    st.setHistory('c1', [entry('m1'), entry('r1', { replyToId: 'm1', replyToBody: 'old' }), entry('r2', { replyToId: 'mX', replyToBody: 'x' })]);
    const other = useMessageStore.getState().byChannel.c1[2];
    st.requote('c1', 'm1', 'new text');
    expect(useMessageStore.getState().byChannel.c1[1]).toMatchObject({ replyToBody: 'new text' });
    expect(useMessageStore.getState().byChannel.c1[2]).toBe(other);
    st.requote('c1', 'm1', null);
    expect(useMessageStore.getState().byChannel.c1[1]).toMatchObject({ replyToBody: null, replyGone: true });
    const before = useMessageStore.getState().byChannel;
    st.requote('c1', 'nobody-replied', 'x');
    st.requote('c9', 'm1', 'x');
    expect(useMessageStore.getState().byChannel).toBe(before);
  });

  const base = [
    { emoji: '👍', count: 2, reacted: true },
    { emoji: '🔥', count: 1, reacted: false },
  ];
  it.each([
    ['count 0 removes the emoji', { emoji: '👍', count: 0, user_id: 'u2', removed: true }, [{ emoji: '🔥', count: 1, reacted: false }]],
    ['another user leaves reacted alone', { emoji: '👍', count: 3, user_id: 'u2', removed: false }, [{ emoji: '👍', count: 3, reacted: true }, base[1]]],
    ['another user removing leaves reacted alone', { emoji: '👍', count: 1, user_id: 'u2', removed: true }, [{ emoji: '👍', count: 1, reacted: true }, base[1]]],
    ['the current user removing clears reacted', { emoji: '👍', count: 1, user_id: 'me', removed: true }, [{ emoji: '👍', count: 1, reacted: false }, base[1]]],
    ['the current user adding sets reacted', { emoji: '🔥', count: 2, user_id: 'me', removed: false }, [base[0], { emoji: '🔥', count: 2, reacted: true }]],
    ['a new emoji from the current user', { emoji: '🎯', count: 1, user_id: 'me', removed: false }, [...base, { emoji: '🎯', count: 1, reacted: true }]],
    ['a new emoji from someone else', { emoji: '🎯', count: 1, user_id: 'u2', removed: false }, [...base, { emoji: '🎯', count: 1, reacted: false }]],
    ['count 0 for an unknown emoji', { emoji: '🎯', count: 0, user_id: 'u2', removed: true }, base],
  ])('reaction: %s', (_l, f, expected) => {
    expect(nextReactions(base, { message_id: 'm1', ...f }, 'me')).toEqual(expected);
  });

  it('applyReaction touches only its message and ignores channels without a list', () => {
    useMemberStore.getState().setMe({ id: 'me', name: 'Me', status: 'online', role: 'member' });
    const st = useMessageStore.getState();
    st.applyReaction('c1', { message_id: 'm1', emoji: '👍', count: 1, user_id: 'me', removed: false });
    expect(useMessageStore.getState().byChannel).toEqual({});
    const other = entry('m2');
    st.setHistory('c1', [entry('m1'), other]);
    st.applyReaction('c1', { message_id: 'm1', emoji: '👍', count: 1, user_id: 'me', removed: false });
    const [m1, m2] = useMessageStore.getState().byChannel.c1;
    expect(m1.reactions).toEqual([{ emoji: '👍', count: 1, reacted: true }]);
    expect(m2).toBe(other);
  });
});

describe('PinStore.load', () => {
  it('maps pins with the owner, decrypts in encrypted channels, keeps the old list on failure', async () => {
    useServerStore.getState().setServers([server('s1', 'S', 'u2')]);
    useChannelStore.getState().setGroups(groupChannels([channel('c1', 0, { e2ee: true })], []));
    setDisplayDecryptor((ch, ct) => `plain(${ch},${ct})`);
    installFetch(() =>
      json(200, [message('p1', { ciphertext: 'Q1Q=', body: '' }), message('p2', { body: 'clear' })]),
    );
    await usePinStore.getState().load('c1');
    const pins = usePinStore.getState().byChannel.c1;
    expect(pins.map((p) => [p.body, p.authorRole])).toEqual([
      ['plain(c1,Q1Q=)', 'founder'],
      ['clear', 'founder'],
    ]);
    installFetch(() => json(500, {}));
    await usePinStore.getState().load('c1');
    expect(usePinStore.getState().byChannel.c1).toBe(pins);
    const { calls } = installFetch(() => json(200, []));
    await usePinStore.getState().load('');
    expect(calls).toHaveLength(0);
  });
});

describe('ConversationStore', () => {
  it('setDmChannels unions without duplicates, current first; clearUnread of an absent key is no change', () => {
    const st = useConversationStore.getState();
    st.setDmChannels(['a', 'b']);
    st.setDmChannels(['c', 'a', 'c']);
    expect(useConversationStore.getState().dmChannels).toEqual(['a', 'b', 'c']);
    st.bumpUnread('a');
    st.bumpUnread('a');
    expect(useConversationStore.getState().unread).toEqual({ a: 2 });
    const before = useConversationStore.getState();
    st.clearUnread('zz');
    expect(useConversationStore.getState()).toBe(before);
    st.clearUnread('a');
    expect(useConversationStore.getState().unread).toEqual({});
  });
});

describe('preference stores', () => {
  it('translation target and spellcheck persist their keys', () => {
    useTranslationTargetStore.getState().setTarget('de');
    expect(localStore.get(KEY_TRANSLATE_TO)).toBe('de');
    useTranslationTargetStore.getState().setTarget('');
    expect(localStore.get(KEY_TRANSLATE_TO)).toBeNull();
    expect(useTranslationTargetStore.getState().target).toBe('');
    useSpellcheckStore.getState().setSpellcheck(false);
    expect(localStore.get(KEY_SPELLCHECK)).toBe('0');
    useSpellcheckStore.getState().setSpellcheck(true);
    expect(localStore.get(KEY_SPELLCHECK)).toBe('1');
  });
});
