import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GatewayClient, reconnectBaseDelay, type SocketLike } from './gateway';
import { clearSession, storeSession } from './session';
import { installFetch, json } from './testing/fetch';

// A socket the test drives by hand: it records what was sent and lets the test open, answer and
// close it. The real server is exercised in integration.test.ts.
class FakeSocket implements SocketLike {
  static all: FakeSocket[] = [];
  static failNext = false;
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  closed = false;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string) {
    if (FakeSocket.failNext) {
      FakeSocket.failNext = false;
      throw new Error('refused');
    }
    FakeSocket.all.push(this);
  }
  send(data: string) {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(JSON.parse(data));
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    this.readyState = 3;
    this.onclose?.({});
  }
  /** The server closing the socket with a code. */
  closeWith(code: number) {
    this.closed = true;
    this.readyState = 3;
    this.onclose?.({ code });
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  push(frame: unknown) {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }
  ops() {
    return this.sent.map((f) => f.op);
  }
}
const last = () => FakeSocket.all[FakeSocket.all.length - 1];

let token: string | null = 'tok';
function client(random = () => 0) {
  return new GatewayClient({
    url: 'ws://test/gateway',
    WebSocket: FakeSocket,
    getToken: () => token,
    random,
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  token = 'tok';
});
afterEach(() => {
  vi.useRealTimers();
});

describe('connection', () => {
  it('authenticates on open with the token held at creation, replays subscriptions before onReady', () => {
    const g = client();
    const order: string[] = [];
    g.onStatus = (up) => order.push('status:' + up);
    g.onReady = () => order.push('ready:' + last().sent.filter((f) => f.op === 'subscribe').length);
    g.subscribe('c1'); // not connected: remembered only
    g.connect();
    token = 'newer';
    last().open();
    g.subscribe('c2');
    last().push({ op: 'ready' });
    expect(last().sent).toEqual([
      { op: 'auth', token: 'tok' },
      { op: 'subscribe', channel_id: 'c2' },
      { op: 'subscribe', channel_id: 'c1' },
      { op: 'subscribe', channel_id: 'c2' },
    ]);
    expect(order).toEqual(['status:true', 'ready:3']);
  });

  it('connect without a token does nothing; a second connect keeps the one socket', () => {
    token = null;
    const g = client();
    g.connect();
    expect(FakeSocket.all).toHaveLength(0);
    expect(g.wantOpen).toBe(false);
    token = 'tok';
    g.connect();
    g.connect();
    expect(FakeSocket.all).toHaveLength(1);
  });

  it('reconnect waits follow 0.5 s doubling to 15 s plus jitter, and "ready" resets them', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 10].map(reconnectBaseDelay)).toEqual([
      500, 1000, 2000, 4000, 8000, 15000, 15000, 15000,
    ]);
    const waits: number[] = [];
    const spy = vi.spyOn(globalThis, 'setTimeout');
    const g = client(() => 0.999);
    g.connect();
    for (let i = 0; i < 7; i++) {
      last().close();
      waits.push(spy.mock.calls[spy.mock.calls.length - 1][1] as number);
      vi.runOnlyPendingTimers();
    }
    expect(waits.map(Math.floor)).toEqual([999, 1499, 2499, 4499, 8499, 15499, 15499]);
    last().open();
    last().push({ op: 'ready' });
    last().close();
    expect(spy.mock.calls[spy.mock.calls.length - 1][1]).toBeCloseTo(999.5, 0);
    spy.mockRestore();
  });

  it('a reconnect without a token schedules the next one; a constructor failure too', () => {
    const g = client();
    g.connect();
    token = null;
    last().close();
    vi.advanceTimersByTime(500);
    expect(FakeSocket.all).toHaveLength(1);
    expect(g.retryTimer).not.toBeNull();
    token = 'tok';
    FakeSocket.failNext = true;
    vi.advanceTimersByTime(1000);
    expect(FakeSocket.all).toHaveLength(1);
    vi.advanceTimersByTime(2000);
    expect(FakeSocket.all).toHaveLength(2);
  });

  it('close during a pending reconnect cancels it; no socket opens afterwards', () => {
    const g = client();
    const status: boolean[] = [];
    g.onStatus = (up) => status.push(up);
    g.connect();
    last().close();
    g.close();
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.all).toHaveLength(1);
    expect(g.ws).toBeNull();
    expect(status).toEqual([false]);
  });

  it('close of an open socket reports false once and does not reconnect', () => {
    const g = client();
    const status: boolean[] = [];
    g.onStatus = (up) => status.push(up);
    g.connect();
    last().open();
    last().push({ op: 'ready' });
    g.close();
    vi.advanceTimersByTime(60_000);
    expect(status).toEqual([true, false]);
    expect(FakeSocket.all).toHaveLength(1);
  });

  it('an error closes the socket and the close path follows', () => {
    const g = client();
    g.connect();
    const s = last();
    s.onerror?.({});
    expect(s.closed).toBe(true);
    expect(g.ws).toBeNull();
    expect(g.retryTimer).not.toBeNull();
  });
});

describe('frames out', () => {
  it('sendMessage encodes ciphertext bytes as padded base64 and defaults the optionals', () => {
    const g = client();
    g.connect();
    last().open();
    last().push({ op: 'ready' });
    g.sendMessage('c1', '', null, new Uint8Array([0xfb, 0xff]), 'root1');
    g.sendMessage('c1', 'hi');
    expect(last().sent.slice(1)).toEqual([
      { op: 'message', channel_id: 'c1', body: '', reply_to: null, attachments: [], embeds: [], event_id: null, ciphertext: '+/8=', thread_root: 'root1' },
      { op: 'message', channel_id: 'c1', body: 'hi', reply_to: null, attachments: [], embeds: [], event_id: null, ciphertext: null, thread_root: null },
    ]);
    // key order is part of the frame format
    expect(Object.keys(last().sent[1])).toEqual(['op', 'channel_id', 'body', 'reply_to', 'attachments', 'embeds', 'event_id', 'ciphertext', 'thread_root']);
  });

  it('the other chat frames and presence frames carry their keys', () => {
    const g = client();
    g.connect();
    last().open();
    last().push({ op: 'ready' });
    g.react('m1', '👍', true);
    g.deleteMessage('m1');
    g.editMessage('m1', '', new Uint8Array([1]));
    g.pinMessage('m1', false);
    g.voiceJoin('v1');
    g.voiceLeave('v1');
    g.requestVoiceState();
    expect(last().sent.slice(1)).toEqual([
      { op: 'react', message_id: 'm1', emoji: '👍', remove: true },
      { op: 'delete', message_id: 'm1' },
      { op: 'edit', message_id: 'm1', body: '', ciphertext: 'AQ==' },
      { op: 'pin', message_id: 'm1', pinned: false },
      { op: 'voice_join', channel_id: 'v1' },
      { op: 'voice_leave', channel_id: 'v1' },
      { op: 'voice_state' },
    ]);
  });

  it('chat frames sent during an outage go out once, in order, after the replayed subscriptions', () => {
    const g = client();
    g.subscribe('c1');
    g.connect();
    last().open();
    last().push({ op: 'ready' });
    last().close(); // outage
    g.sendMessage('c1', 'one');
    g.react('m1', '🔥', false);
    g.voiceJoin('v1'); // presence is not queued
    g.sendMessage('c1', 'two');
    vi.runOnlyPendingTimers();
    const s = last();
    s.open();
    g.pinMessage('m1', true); // open but not ready yet: waits too
    expect(s.ops()).toEqual(['auth']);
    s.push({ op: 'ready' });
    expect(s.ops()).toEqual(['auth', 'subscribe', 'message', 'react', 'message', 'pin']);
    expect(s.sent.filter((f) => f.op === 'message').map((f) => f.body)).toEqual(['one', 'two']);
    expect(g.queued).toHaveLength(0);
    s.push({ op: 'ready' }); // a repeated ready sends nothing twice
    expect(s.ops().filter((o) => o === 'message')).toHaveLength(2);
  });

  it('the queue is bounded (oldest dropped) and emptied by close', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const g = new GatewayClient({ url: 'ws://x', WebSocket: FakeSocket, getToken: () => 'tok', maxQueued: 2 });
    g.connect();
    g.sendMessage('c1', 'a');
    g.sendMessage('c1', 'b');
    g.sendMessage('c1', 'c');
    expect(g.queued.map((f) => f.body)).toEqual(['b', 'c']);
    g.close();
    expect(g.queued).toHaveLength(0);
    g.sendMessage('c1', 'after sign-out');
    expect(g.queued).toHaveLength(0);
    warn.mockRestore();
  });
});

describe('frames in', () => {
  function ready() {
    const g = client();
    g.connect();
    last().open();
    last().push({ op: 'ready' });
    return g;
  }

  it('dispatches each op with its keys and defaults', () => {
    const g = ready();
    const seen: unknown[] = [];
    g.onMessage = (m) => seen.push(['message', m.id]);
    g.onMessageDelete = (e) => seen.push(['delete', e]);
    g.onMessageEdit = (e) => seen.push(['edit', e]);
    g.onMessagePin = (e) => seen.push(['pin', e]);
    g.onReaction = (e) => seen.push(['reaction', e.count]);
    g.onVoicePresence = (c, u) => seen.push(['presence', c, u]);
    g.onVoiceState = (m) => seen.push(['state', m]);
    g.onMemberRemove = (e) => seen.push(['remove', e]);
    g.onRolesChanged = (e) => seen.push(['roles', e]);
    g.onPresence = (e) => seen.push(['status', e]);
    g.onRefusal = (e) => seen.push(['refused', e]);
    const s = last();
    s.push({ op: 'message', message: { id: 'm1' } });
    s.push({ op: 'message_delete', channel_id: 'c1', message_id: 'm1', extra: 1 });
    s.push({ op: 'message_edit', channel_id: 'c1', message_id: 'm1', body: 'b', edited_at: 't' });
    s.push({ op: 'message_pin', channel_id: 'c1', message_id: 'm1', pinned: true });
    s.push({ op: 'reaction', channel_id: 'c1', message_id: 'm1', emoji: 'x', count: 2, user_id: 'u', removed: false });
    s.push({ op: 'voice_presence', channel_id: 'v1' });
    s.push({ op: 'voice_state' });
    s.push({ op: 'member_remove', server_id: 's1', user_id: 'u2' });
    s.push({ op: 'roles_changed', server_id: 's1' });
    s.push({ op: 'presence', user_id: 'u2', status: 'offline' });
    s.push({ op: 'presence', user_id: 'u3', status: 'away' });
    s.push({ op: 'presence' });
    s.push({ op: 'error', ref: 'message', error: 'no' });
    s.push({ op: 'error' });
    s.push({ op: 'typing' });
    s.push('{not json');
    s.push('"just a string"');
    expect(seen).toEqual([
      ['message', 'm1'],
      ['delete', { channel_id: 'c1', message_id: 'm1' }],
      ['edit', { channel_id: 'c1', message_id: 'm1', body: 'b', ciphertext: null, edited_at: 't' }],
      ['pin', { channel_id: 'c1', message_id: 'm1', pinned: true }],
      ['reaction', 2],
      ['presence', 'v1', []],
      ['state', {}],
      ['remove', { server_id: 's1', user_id: 'u2' }],
      ['roles', { server_id: 's1' }],
      ['status', { user_id: 'u2', status: 'offline' }],
      ['status', { user_id: 'u3', status: 'online' }],
      ['refused', { ref: 'message', error: 'no' }],
    ]);
  });

  it('a replaced socket that closes late does not clear the newer one', () => {
    const g = ready();
    const old = last();
    old.close();
    vi.runOnlyPendingTimers();
    const fresh = last();
    expect(fresh).not.toBe(old);
    old.onclose?.({}); // a late duplicate close of the old socket
    old.push({ op: 'message', message: { id: 'ghost' } });
    expect(g.ws).toBe(fresh);
    expect(g.retryTimer).toBeNull();
  });
});

// 4001 is the server refusing the token or ending its sign-in: a refresh decides which.
describe('a socket closed with 4001', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    clearSession();
  });

  it.each([
    ['the sign-in ended on the server', 401, true],
    ['only the access token had expired', 200, false],
  ])('%s', async (_n, refreshStatus, ends) => {
    storeSession('tok', 'ref');
    installFetch(() => (refreshStatus === 200 ? json(200, { access_token: 'tok2', refresh_token: 'ref2' }) : json(401, { error: 'x' })));
    const g = client();
    let ended = 0;
    g.onSignInEnded = () => void ended++;
    g.connect();
    last().open();
    last().closeWith(4001);
    await vi.waitFor(() => expect(ended > 0 || g.retryTimer !== null).toBe(true));
    expect(ended).toBe(ends ? 1 : 0);
    vi.advanceTimersByTime(1000);
    expect(FakeSocket.all).toHaveLength(ends ? 1 : 2);
  });
});
