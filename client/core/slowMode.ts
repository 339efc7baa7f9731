// Slow mode on the writer's side: the server holds each member to one message per interval in a
// channel (moderators are exempt) and refuses anything sooner with the seconds left. The client
// keeps the same clock so the composer can count down instead of letting people type into a
// refusal.
import { create } from 'zustand';
import { hasPermission, Permission } from './permissions';
import { findChannel, useServerStore } from './stores';

export interface SlowModeStore {
  /** channel id -> when the member may write there again (ms since the epoch) */
  until: Record<string, number>;
  hold(channelId: string, until: number): void;
}

export const useSlowModeStore = create<SlowModeStore>()((set) => ({
  until: {},
  hold(channelId, until) {
    set((s) => ({ until: { ...s.until, [channelId]: Math.max(until, s.until[channelId] ?? 0) } }));
  },
}));

/** Milliseconds still to wait before writing in the channel; 0 when the member may write now. */
export function slowModeWait(channelId: string, now = Date.now()): number {
  return Math.max(0, (useSlowModeStore.getState().until[channelId] ?? 0) - now);
}

/** Whether the member is held to the channel's slow mode at all. */
export function heldBySlowMode(channelId: string): boolean {
  const seconds = findChannel(channelId)?.slowmodeSeconds ?? 0;
  return seconds > 0 && !hasPermission(useServerStore.getState().perms, Permission.MANAGE_MESSAGES);
}

/** A message went out: the member's next one waits the channel's interval. */
export function noteSent(channelId: string, now = Date.now()): void {
  if (!heldBySlowMode(channelId)) return;
  useSlowModeStore.getState().hold(channelId, now + (findChannel(channelId)?.slowmodeSeconds ?? 0) * 1000);
}

/** The server refused a message as too soon: wait what it said. */
export function noteRefusedTooSoon(channelId: string, retryAfterSeconds: number, now = Date.now()): void {
  useSlowModeStore.getState().hold(channelId, now + retryAfterSeconds * 1000);
}
