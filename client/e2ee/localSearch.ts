// The local search index's life on a page: opened with the user's key manager, fed with every
// message of an encrypted channel as the message list shows it (decrypted, edited, deleted), and
// kept to what the user may read now. A channel that leaves the visible list, and every channel
// of a server the user left or was removed from, stops matching at once and is dropped.
import {
  LOCKED_PLACEHOLDER,
  onMessageDeleted,
  useChannelStore,
  useMessageStore,
  useServerStore,
  type ChannelGroup,
  type MessageEntry,
} from '../core';
import type { GroupKeyManager } from './keyManager';
import { LocalSearchIndex, openRecordStore, type IndexedMessage, type LocalHit, type SearchRecordStore } from './searchIndex';

export interface DeviceHit extends LocalHit {
  channelName: string;
}

interface Attached {
  index: LocalSearchIndex;
  serverOf: ReadonlyMap<string, string>;
  detach(): void;
}

let attached: Attached | null = null;

/** The encrypted channels among channel groups. */
function encryptedIn(groups: readonly ChannelGroup[]): Set<string> {
  const out = new Set<string>();
  for (const g of groups) for (const c of g.channels) if (c.e2ee) out.add(c.id);
  return out;
}

/**
 * The encrypted channels of `serverId` the user can read now: those of the visible list, while
 * that list is the server's own and the server is still one of the user's.
 */
function readableChannels(serverId: string, serverOf: ReadonlyMap<string, string>): Set<string> {
  const servers = useServerStore.getState();
  const list = useChannelStore.getState();
  if (!serverId || list.serverId !== serverId || !servers.servers.some((s) => s.id === serverId)) return new Set();
  const out = new Set<string>();
  for (const ch of encryptedIn(list.groups)) if (serverOf.get(ch) === serverId) out.add(ch);
  return out;
}

/**
 * Starts the index for the manager's user. Returns the detach function (the index stays stored);
 * `records` replaces the page's storage in tests.
 */
export async function attachLocalSearch(
  manager: Pick<GroupKeyManager, 'uid' | 'ptCache'>,
  records?: SearchRecordStore,
): Promise<() => void> {
  const store = records ?? (await openRecordStore(manager.uid, (text, ...d) => console.warn(text, ...d)));
  const index = await LocalSearchIndex.open(store, (ct) => manager.ptCache.get(ct));
  attached?.detach();

  // channel -> server of the encrypted channels seen in a visible list, for the messages' records
  const serverOf = new Map<string, string>();

  const channelsChanged = (groups: readonly ChannelGroup[], serverId: string) => {
    if (!serverId) return;
    const visible = encryptedIn(groups);
    for (const [ch, sv] of [...serverOf]) if (sv === serverId && !visible.has(ch)) serverOf.delete(ch);
    for (const ch of visible) serverOf.set(ch, serverId);
    index.keepChannels(serverId, visible);
  };

  const serversChanged = () => {
    const s = useServerStore.getState();
    if (!s.loaded) return;
    const ids = new Set(s.servers.map((x) => x.id));
    for (const [ch, sv] of [...serverOf]) if (!ids.has(sv)) serverOf.delete(ch);
    index.keepServers(ids);
  };

  const take = (channelId: string, list: readonly MessageEntry[]) => {
    const serverId = serverOf.get(channelId);
    if (!serverId) return;
    for (const m of list) {
      // an empty body is the server's own: a message of a server not on screen, not decrypted yet
      if (!m.ciphertext || m.body === '') continue;
      if (m.body === LOCKED_PLACEHOLDER) {
        // an edit whose new text cannot be read: the old text no longer stands for the message
        if (index.record(m.id) && index.record(m.id)!.ct !== m.ciphertext) index.remove(m.id);
        continue;
      }
      const rec: IndexedMessage = {
        id: m.id,
        channelId,
        serverId,
        authorId: m.authorId,
        authorName: m.authorName,
        createdAt: m.createdAt,
        ct: m.ciphertext,
      };
      index.upsert(rec, m.body);
    }
  };

  const messagesChanged = (now: Record<string, MessageEntry[]>, before: Record<string, MessageEntry[]>) => {
    for (const [channelId, list] of Object.entries(now)) if (list !== before[channelId]) take(channelId, list);
  };

  channelsChanged(useChannelStore.getState().groups, useChannelStore.getState().serverId);
  serversChanged();
  messagesChanged(useMessageStore.getState().byChannel, {});

  const offs = [
    useChannelStore.subscribe((s, prev) => {
      if (s.groups !== prev.groups || s.serverId !== prev.serverId) channelsChanged(s.groups, s.serverId);
    }),
    useServerStore.subscribe((s, prev) => {
      if (s.servers !== prev.servers || s.loaded !== prev.loaded) serversChanged();
    }),
    useMessageStore.subscribe((s, prev) => {
      if (s.byChannel !== prev.byChannel) messagesChanged(s.byChannel, prev.byChannel);
    }),
    onMessageDeleted((_channelId, messageId) => index.remove(messageId)),
  ];
  const mine: Attached = {
    index,
    serverOf,
    detach() {
      for (const off of offs) off();
      if (attached === mine) attached = null;
    },
  };
  attached = mine;
  return mine.detach;
}

/**
 * The messages of the encrypted channels of `serverId` that the user can read now and that hold
 * every word of `query`, newest first; none while no index is attached.
 */
export function searchOnDevice(serverId: string, query: string, limit = 50): DeviceHit[] {
  if (!attached) return [];
  const channels = readableChannels(serverId, attached.serverOf);
  const names = new Map<string, string>();
  for (const g of useChannelStore.getState().groups) for (const c of g.channels) names.set(c.id, c.name);
  return attached.index
    .search(query, { channels, limit })
    .map((h) => ({ ...h, channelName: names.get(h.channelId) ?? '' }));
}

/** Signing out: the user's index is dropped, stored records included. */
export async function forgetLocalSearch(): Promise<void> {
  const a = attached;
  if (!a) return;
  a.detach();
  a.index.clear();
  await a.index.settled();
}

/** The attached index (tests and the benchmark). */
export function localSearchIndex(): LocalSearchIndex | null {
  return attached?.index ?? null;
}
