// Pages of older history in front of what a channel's list holds. The message list asks for the
// previous page when its reader reaches the top; one request per channel is in flight at a time,
// and a channel whose first message was reached asks no more.
import { create } from 'zustand';
import { listMessages, toMessageEntry, useMessageStore, type Message, type MessageEntry } from '../../core';

export const PAGE_SIZE = 50;

interface PagingState {
  /** channel id -> the first message of the channel is loaded */
  exhausted: Record<string, boolean>;
  /** channel id -> a page is being read */
  loading: Record<string, boolean>;
  set(channelId: string, changes: { exhausted?: boolean; loading?: boolean }): void;
}

export const useHistoryPaging = create<PagingState>()((set) => ({
  exhausted: {},
  loading: {},
  set(channelId, changes) {
    set((s) => ({
      exhausted: changes.exhausted === undefined ? s.exhausted : { ...s.exhausted, [channelId]: changes.exhausted },
      loading: changes.loading === undefined ? s.loading : { ...s.loading, [channelId]: changes.loading },
    }));
  },
}));

/** How a page's messages become entries of the list (owner marks, decryption). */
export type ToEntry = (m: Message) => MessageEntry | Promise<MessageEntry>;

export const plainEntry =
  (ownerId = ''): ToEntry =>
  (m) =>
    toMessageEntry(m, ownerId);

/** A fresh first page replaced the list: whether older pages exist is known from its size. */
export function historyReset(channelId: string, firstPageSize: number): void {
  useHistoryPaging.getState().set(channelId, { exhausted: firstPageSize < PAGE_SIZE, loading: false });
}

/**
 * Reads the page before the oldest loaded message and puts it in front. Resolves to whether
 * anything was added; failures leave the list as it was and may be retried by scrolling again.
 */
export async function loadOlder(channelId: string, toEntry: ToEntry): Promise<boolean> {
  const paging = useHistoryPaging.getState();
  if (!channelId || paging.loading[channelId] || paging.exhausted[channelId]) return false;
  const oldest = useMessageStore.getState().byChannel[channelId]?.[0];
  if (!oldest) return false;
  paging.set(channelId, { loading: true });
  try {
    const page = await listMessages(channelId, PAGE_SIZE, oldest.id);
    const entries = await Promise.all([...page].reverse().map((m) => toEntry(m)));
    // The list may have been replaced meanwhile (channel reopened): only a page that still
    // fits in front of it is kept.
    if (useMessageStore.getState().byChannel[channelId]?.[0]?.id === oldest.id) {
      useMessageStore.getState().prependHistory(channelId, entries);
    }
    useHistoryPaging.getState().set(channelId, { loading: false, exhausted: page.length < PAGE_SIZE });
    return entries.length > 0;
  } catch (e) {
    useHistoryPaging.getState().set(channelId, { loading: false });
    console.warn('history failed', e);
    return false;
  }
}
