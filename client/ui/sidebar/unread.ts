// Unread marks of text channels, kept per device: for each channel the newest message this page
// knows of and the newest one the user has seen there. A channel is unread while the two differ.
// The newest message comes from one small read per channel when a server loads and from live
// messages (every readable channel is subscribed); the seen one is stored in the local store.
import { create } from 'zustand';
import { gateway, listMessages, localStore, useChannelStore, useMessageStore, type ChannelGroup } from '../../core';

export const READ_MARKS_PREFIX = 'tmh_read_';

/** Whether message id `a` is newer than `b`: numeric ids by value, other ids only by difference. */
export function newer(a: string, b: string | undefined): boolean {
  if (b === undefined) return true;
  if (/^\d+$/.test(a) && /^\d+$/.test(b)) return a.length !== b.length ? a.length > b.length : a > b;
  return a !== b;
}

interface ReadMarks {
  userId: string;
  /** channel id -> newest message id known */
  latest: Record<string, string>;
  /** channel id -> newest message id seen (persisted) */
  seen: Record<string, string>;
  load(userId: string): void;
  noteLatest(channelId: string, messageId: string): void;
  markSeen(channelId: string): void;
}

function persist(userId: string, seen: Record<string, string>) {
  if (userId) localStore.set(READ_MARKS_PREFIX + userId, JSON.stringify(seen));
}

export const useReadMarks = create<ReadMarks>()((set, get) => ({
  userId: '',
  latest: {},
  seen: {},
  load(userId) {
    let seen: Record<string, string> = {};
    try {
      const raw = userId ? localStore.get(READ_MARKS_PREFIX + userId) : null;
      const parsed: unknown = raw ? JSON.parse(raw) : {};
      if (parsed && typeof parsed === 'object') {
        for (const [k, v] of Object.entries(parsed)) if (typeof v === 'string') seen[k] = v;
      }
    } catch {
      seen = {}; // a damaged entry only costs the marks
    }
    set({ userId, seen });
  },
  noteLatest(channelId, messageId) {
    const s = get();
    if (!newer(messageId, s.latest[channelId])) return;
    set({ latest: { ...s.latest, [channelId]: messageId } });
    if (useChannelStore.getState().activeChannelId === channelId) get().markSeen(channelId);
  },
  markSeen(channelId) {
    const s = get();
    const latest = s.latest[channelId];
    if (!latest || s.seen[channelId] === latest) return;
    const seen = { ...s.seen, [channelId]: latest };
    set({ seen });
    persist(s.userId, seen);
  },
}));

export function isUnread(marks: Pick<ReadMarks, 'latest' | 'seen'>, channelId: string): boolean {
  const latest = marks.latest[channelId];
  return latest !== undefined && newer(latest, marks.seen[channelId]);
}

const readable = (groups: readonly ChannelGroup[]) => groups.flatMap((g) => g.channels).filter((c) => c.kind !== 'voice');

/**
 * Keeps the marks of the active server's channels current. Returns a function that stops it.
 * Reading a channel (making it active) marks it seen.
 */
export function trackReadMarks(): () => void {
  let known = new Set<string>();
  const onGroups = (groups: readonly ChannelGroup[]) => {
    const next = new Set<string>();
    for (const c of readable(groups)) {
      next.add(c.id);
      if (known.has(c.id)) continue;
      gateway().subscribe(c.id);
      listMessages(c.id, 1)
        .then((page) => page[0] && useReadMarks.getState().noteLatest(c.id, page[0].id))
        .catch(() => {});
    }
    known = next;
  };
  onGroups(useChannelStore.getState().groups);
  const offGroups = useChannelStore.subscribe((s, prev) => {
    if (s.groups !== prev.groups) onGroups(s.groups);
    if (s.activeChannelId !== prev.activeChannelId) useReadMarks.getState().markSeen(s.activeChannelId);
  });
  const offMessages = useMessageStore.subscribe((s, prev) => {
    for (const [channelId, list] of Object.entries(s.byChannel)) {
      if (list === prev.byChannel[channelId] || !known.has(channelId)) continue;
      const last = list[list.length - 1];
      if (last) useReadMarks.getState().noteLatest(channelId, last.id);
    }
  });
  return () => {
    offGroups();
    offMessages();
  };
}
