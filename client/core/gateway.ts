// The one live connection to the server: a WebSocket carrying JSON frames both ways, kept up with
// back-off while the shell wants it.
import { GATEWAY_URL } from './endpoints';
import type { Attachment, Embed, Message, VoicePresenceEntry } from './records';
import { bytesToBase64, getAccessToken, hasSession, refreshSession } from './session';

/** The part of the WebSocket interface the gateway uses (the browser's, or `ws` under Node). */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

export type SocketConstructor = new (url: string) => SocketLike;

const OPEN = 1;

export interface MessageDeleteEvent {
  channel_id: string;
  message_id: string;
}
export interface MessageEditEvent {
  channel_id: string;
  message_id: string;
  body: string;
  ciphertext: string | null;
  edited_at: string | null;
}
export interface MessagePinEvent {
  channel_id: string;
  message_id: string;
  pinned: boolean;
}
export interface ReactionEvent {
  op: 'reaction';
  channel_id: string;
  message_id: string;
  emoji: string;
  count: number;
  user_id: string;
  removed: boolean;
}
export interface MemberRemoveEvent {
  server_id: string;
  user_id: string;
}
export interface RolesChangedEvent {
  server_id: string;
}
/** The server refused a frame: `ref` names its op, `error` says why. */
export interface RefusalEvent {
  ref: string;
  error: string;
  /** a message sent too soon in a slow channel: that channel and the seconds left */
  channel_id?: string;
  retry_after?: number;
}
export interface PresenceEvent {
  user_id: string;
  status: 'online' | 'offline';
}

export interface GatewayOptions {
  url?: string;
  /** defaults to the platform's WebSocket */
  WebSocket?: SocketConstructor;
  /** defaults to the session's access token */
  getToken?: () => string | null;
  /** 0 <= x < 1, for the reconnect jitter */
  random?: () => number;
  /** chat frames kept while disconnected; the oldest is dropped beyond this */
  maxQueued?: number;
}

/** Chat actions are held while the connection is down and sent after the next "ready". */
const QUEUED_OPS = new Set(['message', 'react', 'edit', 'delete', 'pin']);
const DEFAULT_MAX_QUEUED = 200;

/** Reconnect delay before jitter: 0.5 s doubling per attempt, at most 15 s. */
export function reconnectBaseDelay(retries: number): number {
  return Math.min(15000, 500 * 2 ** retries);
}

type Frame = { op: string } & Record<string, unknown>;

const noop = () => {};

export class GatewayClient {
  ws: SocketLike | null = null;
  /** every channel subscribed since the page loaded; replayed after each "ready" */
  readonly subscribed = new Set<string>();
  wantOpen = false;
  retries = 0;
  retryTimer: ReturnType<typeof setTimeout> | null = null;
  /** "ready" received on the current socket */
  ready = false;

  onMessage: (message: Message) => void = noop;
  onMessageDelete: (e: MessageDeleteEvent) => void = noop;
  onMessageEdit: (e: MessageEditEvent) => void = noop;
  onMessagePin: (e: MessagePinEvent) => void = noop;
  onReaction: (e: ReactionEvent) => void = noop;
  onStatus: (up: boolean) => void = noop;
  onVoicePresence: (channelId: string, users: VoicePresenceEntry[]) => void = noop;
  onVoiceState: (channels: Record<string, VoicePresenceEntry[]>) => void = noop;
  onMemberRemove: (e: MemberRemoveEvent) => void = noop;
  onRolesChanged: (e: RolesChangedEvent) => void = noop;
  /** someone signed up for an event (only its id comes; the list is read over REST) */
  onEventSignup: (eventId: string) => void = noop;
  onPresence: (e: PresenceEvent) => void = noop;
  /** The current user's block list changed (in this window or another). */
  onBlocksChanged: () => void = noop;
  onRefusal: (e: RefusalEvent) => void = noop;
  onReady: () => void = noop;
  /** the server ended this sign-in (signed out elsewhere, say) and it cannot be renewed */
  onSignInEnded: () => void = noop;

  private readonly queue: Frame[] = [];
  private readonly url: string;
  private readonly Socket: SocketConstructor | undefined;
  private readonly getToken: () => string | null;
  private readonly random: () => number;
  private readonly maxQueued: number;

  constructor(options: GatewayOptions = {}) {
    this.url = options.url ?? GATEWAY_URL;
    this.Socket =
      options.WebSocket ?? (globalThis as { WebSocket?: SocketConstructor }).WebSocket ?? undefined;
    this.getToken = options.getToken ?? getAccessToken;
    this.random = options.random ?? Math.random;
    this.maxQueued = options.maxQueued ?? DEFAULT_MAX_QUEUED;
  }

  /** Chat frames waiting for the connection, oldest first. */
  get queued(): readonly Frame[] {
    return this.queue;
  }

  connect(): void {
    if (!this.getToken()) return;
    this.wantOpen = true;
    // A second connect while a socket is up or coming up keeps that socket: two sockets would
    // deliver every frame twice.
    if (this.ws) return;
    this.open();
  }

  close(): void {
    this.wantOpen = false;
    this.cancelRetry();
    // Frames queued for this session must not go out under a later sign-in.
    this.queue.length = 0;
    const ws = this.ws;
    if (ws) {
      this.ws = null;
      this.ready = false;
      this.detach(ws);
      try {
        ws.close();
      } catch {
        // already closed
      }
      this.onStatus(false);
    }
  }

  subscribe(channelId: string): void {
    this.subscribed.add(channelId);
    this.raw({ op: 'subscribe', channel_id: channelId });
  }

  sendMessage(
    channelId: string,
    body: string,
    replyTo?: string | null,
    ciphertextBytes?: Uint8Array | null,
    threadRoot?: string | null,
    attachments?: Attachment[] | null,
    embeds?: Embed[] | null,
    eventId?: string | null,
  ): void {
    this.chat({
      op: 'message',
      channel_id: channelId,
      body,
      reply_to: replyTo ?? null,
      attachments: attachments ?? [],
      embeds: embeds ?? [],
      event_id: eventId ?? null,
      ciphertext: ciphertextBytes ? bytesToBase64(ciphertextBytes) : null,
      thread_root: threadRoot ?? null,
    });
  }

  /** `remove` = the current user's reaction with that emoji is already set (one click toggles). */
  react(messageId: string, emoji: string, remove: boolean): void {
    this.chat({ op: 'react', message_id: messageId, emoji, remove });
  }

  deleteMessage(messageId: string): void {
    this.chat({ op: 'delete', message_id: messageId });
  }

  pinMessage(messageId: string, pinned: boolean): void {
    this.chat({ op: 'pin', message_id: messageId, pinned });
  }

  editMessage(messageId: string, body: string, ciphertextBytes?: Uint8Array | null): void {
    this.chat({
      op: 'edit',
      message_id: messageId,
      body,
      ciphertext: ciphertextBytes ? bytesToBase64(ciphertextBytes) : null,
    });
  }

  voiceJoin(channelId: string): void {
    this.raw({ op: 'voice_join', channel_id: channelId });
  }

  voiceLeave(channelId: string): void {
    this.raw({ op: 'voice_leave', channel_id: channelId });
  }

  requestVoiceState(): void {
    this.raw({ op: 'voice_state' });
  }

  /** Sends when a socket is open; otherwise the frame is dropped. */
  raw(frame: Frame): boolean {
    const ws = this.ws;
    if (!ws || ws.readyState !== OPEN) return false;
    try {
      ws.send(JSON.stringify(frame));
      return true;
    } catch {
      return false;
    }
  }

  /**
   * Chat actions go out at once on a ready connection. Otherwise they wait (in order, bounded)
   * for the next "ready" so an outage or a reconnect does not silently lose what the user sent.
   */
  private chat(frame: Frame): void {
    if (this.ready && this.raw(frame)) return;
    if (!this.wantOpen) return;
    if (this.queue.length >= this.maxQueued) {
      this.queue.shift();
      console.warn('gateway queue full');
    }
    this.queue.push(frame);
  }

  private cancelRetry(): void {
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
  }

  private detach(ws: SocketLike): void {
    // Handlers that do nothing rather than none: some socket implementations raise an error
    // event when a connecting socket is closed, and treat an unheard error as fatal.
    ws.onopen = noop;
    ws.onmessage = noop;
    ws.onclose = noop;
    ws.onerror = noop;
  }

  private open(): void {
    this.cancelRetry();
    const token = this.getToken();
    if (!token) {
      this.scheduleReconnect();
      return;
    }
    const previous = this.ws;
    if (previous) {
      this.ws = null;
      this.ready = false;
      this.detach(previous);
      try {
        previous.close();
      } catch {
        // already closed
      }
    }
    let ws: SocketLike;
    try {
      if (!this.Socket) throw new Error('no WebSocket');
      ws = new this.Socket(this.url);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      try {
        ws.send(JSON.stringify({ op: 'auth', token }));
      } catch {
        // the close event follows
      }
    };
    ws.onmessage = (ev) => {
      if (this.ws === ws) this.handle(ev.data);
    };
    ws.onclose = (ev) => {
      // Only the current socket's end matters; a replaced one was detached already.
      if (this.ws !== ws) return;
      this.ws = null;
      this.ready = false;
      this.onStatus(false);
      // 4001: the token was refused or its sign-in ended. A refresh tells which; one the server
      // refuses forgets the session, and then there is nothing left to reconnect with.
      if ((ev as { code?: unknown } | null)?.code === 4001) {
        void refreshSession().then((renewed) => {
          if (!renewed && !hasSession()) {
            this.wantOpen = false;
            this.onSignInEnded();
            return;
          }
          this.scheduleReconnect();
        });
        return;
      }
      this.scheduleReconnect();
    };
    ws.onerror = () => {
      try {
        ws.close();
      } catch {
        // the close event follows
      }
    };
  }

  private scheduleReconnect(): void {
    if (!this.wantOpen || this.retryTimer !== null) return;
    const delay = reconnectBaseDelay(this.retries) + this.random() * 500;
    this.retries += 1;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.wantOpen) this.open();
    }, delay);
  }

  private handle(data: unknown): void {
    let frame: Frame;
    try {
      const parsed: unknown = JSON.parse(typeof data === 'string' ? data : String(data));
      if (!parsed || typeof parsed !== 'object' || typeof (parsed as Frame).op !== 'string') return;
      frame = parsed as Frame;
    } catch {
      return;
    }
    const f = frame as Record<string, any>;
    switch (frame.op) {
      case 'ready':
        this.retries = 0;
        this.ready = true;
        this.onStatus(true);
        for (const id of this.subscribed) this.raw({ op: 'subscribe', channel_id: id });
        this.flush();
        this.onReady();
        break;
      case 'message':
        if (f.message && typeof f.message === 'object') this.onMessage(f.message as Message);
        break;
      case 'message_delete':
        this.onMessageDelete({ channel_id: f.channel_id, message_id: f.message_id });
        break;
      case 'message_edit':
        this.onMessageEdit({
          channel_id: f.channel_id,
          message_id: f.message_id,
          body: f.body ?? '',
          ciphertext: f.ciphertext ?? null,
          edited_at: f.edited_at ?? null,
        });
        break;
      case 'message_pin':
        this.onMessagePin({ channel_id: f.channel_id, message_id: f.message_id, pinned: f.pinned === true });
        break;
      case 'reaction':
        this.onReaction(frame as unknown as ReactionEvent);
        break;
      case 'voice_presence':
        this.onVoicePresence(f.channel_id, Array.isArray(f.users) ? f.users : []);
        break;
      case 'voice_state':
        this.onVoiceState(f.channels && typeof f.channels === 'object' ? f.channels : {});
        break;
      case 'member_remove':
        this.onMemberRemove({ server_id: f.server_id, user_id: f.user_id });
        break;
      case 'roles_changed':
        this.onRolesChanged({ server_id: f.server_id });
        break;
      case 'event_signup':
        if (typeof f.event_id === 'string') this.onEventSignup(f.event_id);
        break;
      case 'error':
        if (typeof f.error === 'string') {
          this.onRefusal({
            ref: typeof f.ref === 'string' ? f.ref : '',
            error: f.error,
            ...(typeof f.channel_id === 'string' ? { channel_id: f.channel_id } : {}),
            ...(typeof f.retry_after === 'number' ? { retry_after: f.retry_after } : {}),
          });
        }
        break;
      case 'presence':
        if (typeof f.user_id === 'string') {
          this.onPresence({ user_id: f.user_id, status: f.status === 'offline' ? 'offline' : 'online' });
        }
        break;
      case 'blocks_changed':
        this.onBlocksChanged();
        break;
      default:
        break;
    }
  }

  private flush(): void {
    while (this.queue.length > 0 && this.ready) {
      if (!this.raw(this.queue[0])) return; // the socket went away: keep the rest for next time
      this.queue.shift();
    }
  }
}

let instance: GatewayClient | null = null;

/** The page's one gateway client, created on first use. */
export function gateway(): GatewayClient {
  if (!instance) instance = new GatewayClient();
  return instance;
}
