// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  gateway,
  groupChannels,
  setDisplayDecryptor,
  storeSession,
  useChannelStore,
  useEncryptionStatusStore,
  useMessageStore,
  useServerStore,
  type Message,
  type MessageEntry,
} from '../../core';
import en from '../../core/i18n/en.json';
import { useInPageDialogs } from '../common/inPageDialog';
import { useShellDialogs } from '../shell/dialogs';
import { sendFromStage, sendInThread, toggleReaction } from './actions';
import { markBackgroundMotion, safeCssUrl } from './background';
import { ChatStage } from './ChatStage';
import { forwardTargets } from './ForwardDialog';
import { setCurrentKeyManager, type GroupKeyManager } from '../../e2ee';

describe('safeCssUrl', () => {
  it.each([
    ['https://cdn.example/bg.jpg', 'url("https://cdn.example/bg.jpg")'],
    ['  HTTP://cdn.example/bg.jpg ', 'url("HTTP://cdn.example/bg.jpg")'],
    ['/uploads/bg.png', 'url("/uploads/bg.png")'],
    ['https://x.example/a.jpg"); background: url("https://evil', 'url("https://x.example/a.jpg; background: urlhttps://evil")'],
    ["https://x.example/a.jpg')}</style>", 'url("https://x.example/a.jpg}/style")'],
    ['https://x.example/a\\"b\nc', 'url("https://x.example/abc")'],
    ['javascript:alert(1)', null],
    ['"/uploads/x"', 'url("/uploads/x")'],
    ['data:image/png;base64,AAAA', null],
    ['', null],
    [null, null],
  ])('%j', (raw, want) => expect(safeCssUrl(raw)).toBe(want));

  it.each([
    ['a host drawing without a GPU', { rendering: 'software' }, 'still'],
    ['a host drawing on a GPU', { rendering: 'hardware' }, undefined],
    ['an older host that does not say', {}, undefined],
    ['a browser', undefined, undefined],
  ])('particle motion in %s', (_, bridge, want) => {
    document.documentElement.dataset.background = 'stale';
    markBackgroundMotion(document, bridge);
    expect(document.documentElement.dataset.background).toBe(want);
  });
});

const entry = (id: string, extra: Partial<MessageEntry> = {}): MessageEntry => ({
  id,
  authorId: 'u1',
  authorName: 'Ana',
  authorRole: 'member',
  time: '',
  createdAt: '',
  body: 'b' + id,
  ciphertext: null,
  pinned: false,
  replyToAuthor: null,
  replyToBody: null,
  replyCount: 0,
  eventId: null,
  attachments: [],
  embeds: [],
  ...extra,
});

let sent: unknown[][];
const alerts = () => useInPageDialogs.getState().queue.map((r) => r.message);
beforeEach(() => {
  sent = [];
  useInPageDialogs.setState({ queue: [] });
  vi.spyOn(gateway(), 'sendMessage').mockImplementation((...a: unknown[]) => void sent.push(a));
  vi.spyOn(gateway(), 'subscribe').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  setCurrentKeyManager(null);
  setDisplayDecryptor(null);
});

// The send rules are the conversation module's; here only encryptMessage's answer matters.
const useManager = (encrypt: (channelId: string, text: string) => Uint8Array) =>
  setCurrentKeyManager({ encryptMessage: encrypt } as unknown as GroupKeyManager);
const refuse = () =>
  useManager(() => {
    throw new Error('unknown group');
  });

describe('send rules', () => {
  const files = [{ url: '/uploads/a', name: 'a', content_type: 'text/plain', size: 1 }];
  it('plain channels send the text with attachments and embeds', async () => {
    expect(await sendFromStage('c1', false, 'r1', 'hi', files, [])).toBe(true);
    expect(sent).toEqual([['c1', 'hi', 'r1', null, null, files, []]]);
  });
  it('encrypted: loading alert without a manager, group alert when encryption fails, else ciphertext only', async () => {
    expect(await sendFromStage('c1', true, null, 'hi', [], [])).toBe(false);
    refuse();
    expect(await sendFromStage('c1', true, null, 'hi', [], [])).toBe(false);
    expect(alerts()).toEqual([en['chat.encryptionLoading'], en['chat.notInEncryptedGroup']]);
    expect(en['chat.encryptionLoading']).toBe('Encryption is still loading — try again in a moment.');
    // The group alert leads to the key restore.
    const groupAlert = useInPageDialogs.getState().queue[1];
    expect(groupAlert.kind === 'alert' && groupAlert.action?.label).toBe(en['settings.openEncryption']);
    if (groupAlert.kind === 'alert') groupAlert.action?.run();
    expect(useShellDialogs.getState().open).toEqual({ kind: 'userSettings', tab: 'encryption' });
    useShellDialogs.getState().close();
    expect(sent).toEqual([]);
    const ct = new Uint8Array([1, 2, 3]);
    useManager(() => ct);
    expect(await sendFromStage('c1', true, 'r2', 'hi', files, [])).toBe(true);
    expect(sent).toEqual([['c1', '', 'r2', ct]]);
  });
  it('threads: silent without a manager, the thread alert when encryption fails, the root as thread root', async () => {
    expect(await sendInThread('c1', true, 'root', 'hi', [], [])).toBe(false);
    expect(alerts()).toEqual([]);
    refuse();
    await sendInThread('c1', true, 'root', 'hi', [], []);
    expect(alerts()).toEqual([en['thread.notInEncryptedChannel']]);
    await sendInThread('c2', false, 'root', 'plain', [], []);
    expect(sent).toEqual([['c2', 'plain', null, null, 'root', [], []]]);
  });
  it('a reaction the user already has is removed', () => {
    const react = vi.spyOn(gateway(), 'react').mockImplementation(() => {});
    const m = entry('m', { reactions: [{ emoji: '🔥', count: 2, reacted: true }, { emoji: '👍', count: 1, reacted: false }] });
    toggleReaction(m, '🔥');
    toggleReaction(m, '👍');
    toggleReaction(m, '🎉');
    expect(react.mock.calls).toEqual([['m', '🔥', true], ['m', '👍', false], ['m', '🎉', false]]);
  });
  it('forward targets leave out voice and encrypted channels', () => {
    const ch = (id: string, kind: string, extra = {}) => ({ id, name: id, kind, position: 0, ...extra });
    expect(forwardTargets([ch('a', 'text'), ch('b', 'voice'), ch('c', 'text', { e2ee: true }), ch('d', 'text', { announcement: true })]).map((c) => c.id)).toEqual(['a', 'd']);
  });
});

describe('ChatStage', () => {
  const wire = (i: number, extra: Partial<Message> = {}): Message => ({
    id: 'm' + i,
    channel_id: 'c1',
    author_id: 'u1',
    author_name: 'Ana',
    created_at: '2026-01-01T10:00:00Z',
    body: 'message ' + i,
    ...extra,
  });

  function setup(encrypted: boolean, answer: Message[]) {
    storeSession('a.b.c', 'r');
    const asked: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      const u = new URL(url);
      asked.push(u.pathname + u.search);
      return new Response(JSON.stringify(u.pathname.endsWith('/messages') ? answer : []));
    });
    useServerStore.getState().setServers([{ id: 's1', name: 'S', owner_id: 'u0' } as never]);
    useChannelStore.getState().setGroups(groupChannels([{ id: 'c1', name: 'war-room', kind: 'text', position: 0, e2ee: encrypted }], []));
    useMessageStore.setState({ byChannel: {} });
    return asked;
  }

  it('shows the newest 50, oldest first, and subscribes', async () => {
    const newestFirst = Array.from({ length: 50 }, (_, k) => wire(60 - k));
    const asked = setup(false, newestFirst);
    await act(async () => {
      render(<ChatStage />);
    });
    await act(async () => {});
    expect(asked).toContain('/api/channels/c1/messages?limit=50');
    const ids = [...document.querySelectorAll('[data-message]')].map((e) => e.getAttribute('data-message'));
    expect(ids.length).toBe(50);
    expect(ids[0]).toBe('m11');
    expect(ids[49]).toBe('m60');
    expect(gateway().subscribe).toHaveBeenCalledWith('c1');
  });

  it('particles rise from the same places on every render and every load, spread out and staggered', async () => {
    setup(false, []);
    const rendered = async () => {
      let view!: ReturnType<typeof render>;
      await act(async () => {
        view = render(<ChatStage />);
      });
      const spans = [...document.querySelectorAll<HTMLElement>('[data-particle]')];
      // Decoration only: nothing a screen reader announces.
      for (const s of spans) expect(s.closest('[aria-hidden="true"]')).not.toBeNull();
      const seen = spans.map((s) => ({ left: s.style.left, delay: s.style.animationDelay, duration: s.style.animationDuration }));
      view.unmount();
      return seen;
    };
    const first = await rendered();
    expect(first.length).toBeGreaterThan(1);
    expect(await rendered()).toEqual(first);
    // A fresh page load (a second instance of the module) places them where they were.
    const fresh = './background?second-load';
    const { PARTICLES } = (await import(/* @vite-ignore */ fresh)) as typeof import('./background');
    expect(PARTICLES.map((p) => p.left)).toEqual(first.map((p) => p.left));

    const lefts = first.map((p) => parseFloat(p.left));
    for (const l of lefts) expect(l >= 0 && l < 100).toBe(true);
    expect(new Set(lefts).size).toBe(lefts.length);
    expect(Math.max(...lefts) - Math.min(...lefts)).toBeGreaterThan(50);
    expect(new Set(first.map((p) => p.delay)).size).toBe(first.length);
    for (const p of first) expect(parseFloat(p.duration)).toBeGreaterThan(0);
  });

  it('an empty channel shows its beginning', async () => {
    setup(false, []);
    await act(async () => {
      render(<ChatStage />);
    });
    expect(screen.getByText(en['chat.beginning'])).toBeTruthy();
  });

  it('arriving keys turn locked bodies into text without reloading', async () => {
    const asked = setup(true, [wire(2, { body: '', ciphertext: 'Y3Qy' }), wire(1, { body: '', ciphertext: 'Y3Qx' })]);
    await act(async () => {
      render(<ChatStage />);
    });
    await act(async () => {});
    expect(screen.getAllByText('🔒 …').length).toBe(2);
    // a manager arrives that can read the first ciphertext ('ct1') only
    const decoded = (b: Uint8Array) => new TextDecoder().decode(b);
    setCurrentKeyManager({ decryptMessage: (_c: string, b: Uint8Array) => (decoded(b) === 'ct1' ? 'first' : '🔒 …') } as unknown as GroupKeyManager);
    const loads = asked.filter((p) => p.includes('/messages')).length;
    await act(async () => useEncryptionStatusStore.getState().bumpRedecrypt());
    await act(async () => {});
    expect(screen.getByText('first')).toBeTruthy();
    expect(screen.getAllByText('🔒 …').length).toBe(1);
    expect(asked.filter((p) => p.includes('/messages')).length).toBe(loads);
  });
});

describe('ForwardDialog', () => {
  it('previews an attachment-only message, lists only plain text channels and forwards the attachments', async () => {
    storeSession('a.b.c', 'r');
    vi.stubGlobal('fetch', async () =>
      new Response(
        JSON.stringify([
          { id: 'v', name: 'tavern', kind: 'voice', position: 0 },
          { id: 'x', name: 'vault', kind: 'text', e2ee: true, position: 1 },
          { id: 'n', name: 'news', kind: 'text', announcement: true, position: 2 },
        ]),
      ),
    );
    useServerStore.getState().setServers([{ id: 's1', name: 'S', owner_id: 'u0' } as never]);
    const { ForwardDialog } = await import('./ForwardDialog');
    const files = [{ url: '/uploads/map.png', name: 'map.png', content_type: 'image/png', size: 9 }];
    await act(async () => {
      render(<ForwardDialog message={entry('m', { body: '', attachments: files })} onClose={() => {}} />);
    });
    expect(screen.getByText('(attachment / embed)')).toBeTruthy();
    const options = [...document.querySelectorAll('select[name="channel"] option')].map((o) => o.textContent);
    expect(options).toEqual(['#news']);
    await act(async () => screen.getByRole('button', { name: en['forward.forward'] }).click());
    expect(sent).toEqual([['n', '', null, null, null, files, []]]);
    expect(screen.getByRole('button', { name: en['forward.forwarded'] })).toHaveProperty('disabled', true);
  });
});
