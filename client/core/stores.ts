// The client's state: small zustand stores (one state object plus operations each). Every operation
// replaces what it changes (lists and maps are copied), so subscribers can compare by identity.
// Screens use the hooks (`useServerStore(s => s.servers)`); other code uses getState()/subscribe().
import { create } from 'zustand';
import { getServerConfig, listPins, type ServerConfig } from './api';
import { displayText } from './display';
import {
  IDLE_VOICE_SNAPSHOT,
  type ChannelEntry,
  type ChannelGroup,
  type CurrentUser,
  type MemberEntry,
  type MessageEntry,
  type PresenceStatus,
  type ReactionEntry,
  type ServerEntry,
  type VoiceSnapshot,
} from './entries';
import { toMessageEntry, toServerEntry } from './mappers';
import type { CustomEmoji, MemberPermissions, Server, VoicePresenceEntry } from './records';
import { KEY_ACTIVE_SERVER, KEY_SPELLCHECK, KEY_TRANSLATE_TO, localStore } from './storage';

function rememberActiveServer(id: string): void {
  if (id) localStore.set(KEY_ACTIVE_SERVER, id);
  else localStore.remove(KEY_ACTIVE_SERVER);
}

// ---------------------------------------------------------------- servers

export interface ServerStore {
  servers: ServerEntry[];
  /** server id -> owner's user id */
  ownerById: Record<string, string>;
  activeServerId: string;
  loaded: boolean;
  /** the current user's rights in the active server; null until loaded and after a switch */
  perms: MemberPermissions | null;
  refreshNonce: number;
  setServers(list: Server[]): void;
  setActiveServer(id: string): void;
  setPerms(perms: MemberPermissions | null): void;
  removeServer(id: string): void;
  refresh(): void;
  activeOwnerId(): string;
}

const withActive = (servers: ServerEntry[], activeId: string) =>
  servers.map((s) => (s.active === (s.id === activeId) ? s : { ...s, active: s.id === activeId }));

export const useServerStore = create<ServerStore>()((set, get) => ({
  servers: [],
  ownerById: {},
  activeServerId: '',
  loaded: false,
  perms: null,
  refreshNonce: 0,
  setServers(list) {
    const ownerById: Record<string, string> = {};
    for (const s of list) ownerById[s.id] = s.owner_id;
    const ids = new Set(list.map((s) => s.id));
    const current = get().activeServerId;
    const stored = localStore.get(KEY_ACTIVE_SERVER);
    let choice = '';
    if (current && ids.has(current)) choice = current;
    else if (stored && ids.has(stored)) choice = stored;
    else if (list.length > 0) choice = list[0].id;
    rememberActiveServer(choice);
    set({
      ownerById,
      servers: list.map((s) => toServerEntry(s, choice)),
      activeServerId: choice,
      loaded: true,
    });
  },
  setActiveServer(id) {
    rememberActiveServer(id);
    set((s) => ({ activeServerId: id, perms: null, servers: withActive(s.servers, id) }));
  },
  setPerms(perms) {
    set({ perms });
  },
  removeServer(id) {
    const s = get();
    const servers = s.servers.filter((x) => x.id !== id);
    const ownerById = { ...s.ownerById };
    delete ownerById[id];
    if (s.activeServerId === id) {
      const next = servers[0]?.id ?? '';
      rememberActiveServer(next);
      set({ servers: withActive(servers, next), ownerById, activeServerId: next, perms: null });
    } else {
      set({ servers: withActive(servers, s.activeServerId), ownerById });
    }
  },
  refresh() {
    set((s) => ({ refreshNonce: s.refreshNonce + 1 }));
  },
  activeOwnerId() {
    const s = get();
    return s.ownerById[s.activeServerId] ?? '';
  },
}));

// ---------------------------------------------------------------- channels

export interface ChannelStore {
  groups: ChannelGroup[];
  /** the server whose channels `groups` holds ('' when not known): a switch loads the new ones late */
  serverId: string;
  activeChannelId: string;
  /** voice channel id -> number of users */
  voiceCounts: Record<string, number>;
  /** voice channel id -> who is in it */
  voicePresence: Record<string, VoicePresenceEntry[]>;
  setGroups(groups: ChannelGroup[], serverId?: string): void;
  setActiveChannel(id: string): void;
  setVoiceCounts(map: Record<string, number>): void;
  patchVoiceCount(channelId: string, count: number): void;
  setVoicePresence(map: Record<string, VoicePresenceEntry[]>): void;
  patchVoicePresence(channelId: string, users: VoicePresenceEntry[]): void;
}

/** Keeps the active channel when it is still listed, else the first channel that is not voice. */
export function chooseActiveChannel(groups: readonly ChannelGroup[], current: string): string {
  const all = groups.flatMap((g) => g.channels);
  if (current && all.some((c) => c.id === current)) return current;
  const readable = all.find((c) => c.kind !== 'voice');
  if (readable) return readable.id;
  return groups[0]?.channels[0]?.id ?? '';
}

export const useChannelStore = create<ChannelStore>()((set) => ({
  groups: [],
  serverId: '',
  activeChannelId: '',
  voiceCounts: {},
  voicePresence: {},
  setGroups(groups, serverId = '') {
    set((s) => ({ groups, serverId, activeChannelId: chooseActiveChannel(groups, s.activeChannelId) }));
  },
  setActiveChannel(id) {
    set({ activeChannelId: id });
  },
  setVoiceCounts(map) {
    set({ voiceCounts: { ...map } });
  },
  patchVoiceCount(channelId, count) {
    set((s) => ({ voiceCounts: { ...s.voiceCounts, [channelId]: count } }));
  },
  setVoicePresence(map) {
    set({ voicePresence: { ...map } });
  },
  patchVoicePresence(channelId, users) {
    set((s) => {
      const voicePresence = { ...s.voicePresence };
      if (users.length === 0) delete voicePresence[channelId];
      else voicePresence[channelId] = users;
      return { voicePresence };
    });
  },
}));

/** The channel entry with that id in the current groups, if any. */
export function findChannel(id: string): ChannelEntry | undefined {
  for (const g of useChannelStore.getState().groups) {
    const c = g.channels.find((x) => x.id === id);
    if (c) return c;
  }
  return undefined;
}

export function isEncryptedChannel(id: string): boolean {
  return findChannel(id)?.e2ee === true;
}

/** The channel's kind when the member may read but not write there; null when they may write. */
export function readOnlyKind(id: string): ChannelEntry['kind'] | null {
  const c = findChannel(id);
  return c?.readOnly ? c.kind : null;
}

// ---------------------------------------------------------------- members

export interface MemberStore {
  me: CurrentUser | null;
  members: MemberEntry[];
  setMe(user: CurrentUser | null): void;
  setMembers(list: MemberEntry[]): void;
  removeMember(userId: string): void;
  setStatus(userId: string, status: PresenceStatus): void;
}

export const useMemberStore = create<MemberStore>()((set) => ({
  me: null,
  members: [],
  setMe(user) {
    set({ me: user });
  },
  setMembers(list) {
    set({ members: [...list] });
  },
  removeMember(userId) {
    set((s) => ({ members: s.members.filter((m) => m.id !== userId) }));
  },
  setStatus(userId, status) {
    set((s) =>
      s.members.some((m) => m.id === userId && m.status !== status)
        ? { members: s.members.map((m) => (m.id === userId ? { ...m, status } : m)) }
        : s,
    );
  },
}));

// ---------------------------------------------------------------- messages

export interface ReactionFrame {
  message_id: string;
  emoji: string;
  count: number;
  user_id: string;
  removed: boolean;
}

/** The reactions of one message after a reaction total arrived. */
export function nextReactions(
  current: readonly ReactionEntry[] | undefined,
  frame: ReactionFrame,
  meId: string | undefined,
): ReactionEntry[] {
  const list = [...(current ?? [])];
  const byMe = meId !== undefined && frame.user_id === meId;
  const at = list.findIndex((r) => r.emoji === frame.emoji);
  if (frame.count <= 0) return at < 0 ? list : list.filter((_, i) => i !== at);
  if (at >= 0) {
    const old = list[at];
    list[at] = { ...old, count: frame.count, reacted: byMe ? !frame.removed : old.reacted };
  } else {
    list.push({ emoji: frame.emoji, count: frame.count, reacted: byMe && !frame.removed });
  }
  return list;
}

export interface MessageStore {
  /** channel id -> messages, oldest first */
  byChannel: Record<string, MessageEntry[]>;
  setHistory(channelId: string, list: MessageEntry[]): void;
  /** older messages (oldest first) put in front of what the channel holds; known ids are skipped */
  prependHistory(channelId: string, older: MessageEntry[]): void;
  add(channelId: string, entry: MessageEntry): void;
  remove(channelId: string, messageId: string): void;
  update(channelId: string, messageId: string, changes: Partial<MessageEntry>): void;
  /** Quotes of a message in the replies to it follow its new text, or say it is gone (null). */
  requote(channelId: string, messageId: string, body: string | null): void;
  applyReaction(channelId: string, frame: ReactionFrame): void;
}

/** Whether message id `a` is newer than `b` (ids are decimal and grow; '' is older than all). */
const idAfter = (a: string, b: string) => (a.length !== b.length ? a.length > b.length : a > b);

export const useMessageStore = create<MessageStore>()((set, get) => {
  const replaceList = (channelId: string, list: MessageEntry[]) =>
    set((s) => ({ byChannel: { ...s.byChannel, [channelId]: list } }));
  return {
    byChannel: {},
    // Live messages that came in while the page was on its way (newer than its last one) stay:
    // a message sent just as the channel opened would otherwise vanish from view.
    setHistory(channelId, list) {
      const known = new Set(list.map((m) => m.id));
      const newest = list.length > 0 ? list[list.length - 1].id : '';
      const later = (get().byChannel[channelId] ?? []).filter((m) => !known.has(m.id) && idAfter(m.id, newest));
      replaceList(channelId, [...list, ...later]);
    },
    prependHistory(channelId, older) {
      const list = get().byChannel[channelId] ?? [];
      const known = new Set(list.map((m) => m.id));
      const fresh = older.filter((m) => !known.has(m.id));
      if (fresh.length > 0) replaceList(channelId, [...fresh, ...list]);
    },
    add(channelId, entry) {
      const list = get().byChannel[channelId] ?? [];
      if (list.some((m) => m.id === entry.id)) return;
      replaceList(channelId, [...list, entry]);
    },
    remove(channelId, messageId) {
      const list = get().byChannel[channelId];
      if (!list || !list.some((m) => m.id === messageId)) return;
      replaceList(
        channelId,
        list.filter((m) => m.id !== messageId),
      );
    },
    update(channelId, messageId, changes) {
      const list = get().byChannel[channelId];
      if (!list) return;
      const at = list.findIndex((m) => m.id === messageId);
      if (at < 0) return;
      const next = [...list];
      next[at] = { ...list[at], ...changes };
      replaceList(channelId, next);
    },
    requote(channelId, messageId, body) {
      const list = get().byChannel[channelId];
      if (!list || !list.some((m) => m.replyToId === messageId)) return;
      replaceList(
        channelId,
        list.map((m) =>
          m.replyToId !== messageId ? m : body === null ? { ...m, replyToBody: null, replyGone: true as const } : { ...m, replyToBody: body },
        ),
      );
    },
    applyReaction(channelId, frame) {
      const list = get().byChannel[channelId];
      if (!list) return;
      const at = list.findIndex((m) => m.id === frame.message_id);
      if (at < 0) return;
      const meId = useMemberStore.getState().me?.id;
      const next = [...list];
      next[at] = { ...list[at], reactions: nextReactions(list[at].reactions, frame, meId) };
      replaceList(channelId, next);
    },
  };
});

// ---------------------------------------------------------------- pins

export interface PinStore {
  byChannel: Record<string, MessageEntry[]>;
  /** the pins panel */
  open: boolean;
  setOpen(flag: boolean): void;
  toggle(): void;
  load(channelId: string): Promise<void>;
}

export const usePinStore = create<PinStore>()((set) => ({
  byChannel: {},
  open: false,
  setOpen(flag) {
    set({ open: flag });
  },
  toggle() {
    set((s) => ({ open: !s.open }));
  },
  async load(channelId) {
    if (!channelId) return;
    let pins;
    try {
      pins = await listPins(channelId);
    } catch {
      return; // the old list stays
    }
    const ownerId = useServerStore.getState().activeOwnerId();
    const encrypted = isEncryptedChannel(channelId);
    const entries = await Promise.all(
      pins.map(async (m) => {
        const entry = toMessageEntry(m, ownerId);
        if (encrypted && m.ciphertext) entry.body = await displayText(channelId, m.ciphertext);
        return entry;
      }),
    );
    set((s) => ({ byChannel: { ...s.byChannel, [channelId]: entries } }));
  },
}));

// ---------------------------------------------------------------- threads

export interface ThreadStore {
  open: boolean;
  channelId: string;
  root: MessageEntry | null;
  replies: MessageEntry[];
  openThread(channelId: string, root: MessageEntry): void;
  setReplies(list: MessageEntry[]): void;
  addReply(entry: MessageEntry): void;
  close(): void;
}

export const useThreadStore = create<ThreadStore>()((set, get) => ({
  open: false,
  channelId: '',
  root: null,
  replies: [],
  openThread(channelId, root) {
    set({ open: true, channelId, root, replies: [] });
  },
  setReplies(list) {
    set({ replies: [...list] });
  },
  addReply(entry) {
    if (get().replies.some((r) => r.id === entry.id)) return;
    set((s) => ({ replies: [...s.replies, entry] }));
  },
  close() {
    set({ open: false, root: null, replies: [], channelId: '' });
  },
}));

// ---------------------------------------------------------------- refused messages

/** The last message the server refused to take, shown where it was written until dismissed. */
export interface SendRefusalStore {
  channelId: string;
  text: string;
  refuse(channelId: string, text: string): void;
  dismiss(): void;
}

export const useSendRefusalStore = create<SendRefusalStore>()((set) => ({
  channelId: '',
  text: '',
  refuse(channelId, text) {
    set({ channelId, text });
  },
  dismiss() {
    set({ channelId: '', text: '' });
  },
}));

// ---------------------------------------------------------------- emoji, reply, encryption status

export interface EmojiStore {
  list: CustomEmoji[];
  /** emoji name -> URL */
  map: Record<string, string>;
  setEmoji(list: CustomEmoji[]): void;
}

export const useEmojiStore = create<EmojiStore>()((set) => ({
  list: [],
  map: {},
  setEmoji(list) {
    const map: Record<string, string> = {};
    for (const e of list) map[e.name] = e.url;
    set({ list: [...list], map });
  },
}));

export interface ReplyStore {
  replyTo: MessageEntry | null;
  setReplyTo(entry: MessageEntry | null): void;
}

export const useReplyStore = create<ReplyStore>()((set) => ({
  replyTo: null,
  setReplyTo(entry) {
    set({ replyTo: entry });
  },
}));

export interface EncryptionStatusStore {
  /** the MLS engine has loaded */
  ready: boolean;
  redecryptNonce: number;
  setReady(flag: boolean): void;
  bumpRedecrypt(): void;
}

export const useEncryptionStatusStore = create<EncryptionStatusStore>()((set) => ({
  ready: false,
  redecryptNonce: 0,
  setReady(flag) {
    set({ ready: flag });
  },
  bumpRedecrypt() {
    set((s) => ({ redecryptNonce: s.redecryptNonce + 1 }));
  },
}));

// ---------------------------------------------------------------- voice

export interface VoiceStateStore {
  voice: VoiceSnapshot;
  command: VoiceSnapshot;
  setVoice(snapshot: VoiceSnapshot): void;
  setCommand(snapshot: VoiceSnapshot): void;
}

export const useVoiceStateStore = create<VoiceStateStore>()((set) => ({
  voice: IDLE_VOICE_SNAPSHOT,
  command: IDLE_VOICE_SNAPSHOT,
  setVoice(snapshot) {
    set({ voice: snapshot });
  },
  setCommand(snapshot) {
    set({ command: snapshot });
  },
}));

// ---------------------------------------------------------------- preferences

export interface TranslationTargetStore {
  /** language code; "" = no translation */
  target: string;
  setTarget(code: string): void;
}

export const useTranslationTargetStore = create<TranslationTargetStore>()((set) => ({
  target: localStore.get(KEY_TRANSLATE_TO) ?? '',
  setTarget(code) {
    if (code) localStore.set(KEY_TRANSLATE_TO, code);
    else localStore.remove(KEY_TRANSLATE_TO);
    set({ target: code });
  },
}));

export interface SpellcheckStore {
  spellcheck: boolean;
  setSpellcheck(flag: boolean): void;
}

export const useSpellcheckStore = create<SpellcheckStore>()((set) => ({
  spellcheck: localStore.get(KEY_SPELLCHECK) !== '0',
  setSpellcheck(flag) {
    localStore.set(KEY_SPELLCHECK, flag ? '1' : '0');
    set({ spellcheck: flag });
  },
}));

// ---------------------------------------------------------------- event sign-ups

export interface EventSignupStore {
  /** event id -> a number that changes whenever its sign-ups changed */
  changed: Record<string, number>;
  bump(eventId: string): void;
}

export const useEventSignupStore = create<EventSignupStore>()((set) => ({
  changed: {},
  bump(eventId) {
    set((s) => ({ changed: { ...s.changed, [eventId]: (s.changed[eventId] ?? 0) + 1 } }));
  },
}));

// ---------------------------------------------------------------- direct conversations

export interface ConversationStore {
  /** the conversation panel */
  open: boolean;
  /** a user with whom a conversation should be opened */
  requestUserId: string | null;
  dmChannels: string[];
  /** channel id -> unread count */
  unread: Record<string, number>;
  activeChannelId: string;
  openPanel(): void;
  openWith(userId: string): void;
  consumeRequest(): void;
  close(): void;
  setDmChannels(ids: string[]): void;
  setActiveConversation(channelId: string): void;
  bumpUnread(channelId: string): void;
  clearUnread(channelId: string): void;
}

export const useConversationStore = create<ConversationStore>()((set, get) => ({
  open: false,
  requestUserId: null,
  dmChannels: [],
  unread: {},
  activeChannelId: '',
  openPanel() {
    set({ open: true });
  },
  openWith(userId) {
    set({ open: true, requestUserId: userId });
  },
  consumeRequest() {
    set({ requestUserId: null });
  },
  close() {
    set({ open: false, requestUserId: null, activeChannelId: '' });
  },
  setDmChannels(ids) {
    const current = get().dmChannels;
    const seen = new Set(current);
    const added = ids.filter((id) => !seen.has(id) && (seen.add(id), true));
    if (added.length > 0) set({ dmChannels: [...current, ...added] });
  },
  setActiveConversation(channelId) {
    set({ activeChannelId: channelId });
  },
  bumpUnread(channelId) {
    set((s) => ({ unread: { ...s.unread, [channelId]: (s.unread[channelId] ?? 0) + 1 } }));
  },
  clearUnread(channelId) {
    if (!(channelId in get().unread)) return;
    set((s) => {
      const unread = { ...s.unread };
      delete unread[channelId];
      return { unread };
    });
  },
}));

// ---------------------------------------------------------------- what the server has set up

export interface ServerConfigStore {
  /** null until the server has answered (or when it could not be asked) */
  config: ServerConfig | null;
  load(): Promise<void>;
}

export const useServerConfigStore = create<ServerConfigStore>()((set) => ({
  config: null,
  async load() {
    try {
      set({ config: await getServerConfig() });
    } catch {
      // unknown: whatever depends on it is offered, and says so if it then fails
    }
  },
}));
