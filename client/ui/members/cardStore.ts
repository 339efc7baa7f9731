import { create } from 'zustand';
import { useConversationStore } from '../../core';

/**
 * The member cards: the profile card and the context menu. Any screen that shows a member (the
 * member list, a message author) opens them through here; the member list draws them.
 */
export interface MemberCardStore {
  profileUserId: string | null;
  menu: { userId: string; x: number; y: number } | null;
  openProfile(userId: string): void;
  openMenu(userId: string, x: number, y: number): void;
  closeProfile(): void;
  closeMenu(): void;
}

export const useMemberCardStore = create<MemberCardStore>()((set) => ({
  profileUserId: null,
  menu: null,
  openProfile: (profileUserId) => set({ profileUserId, menu: null }),
  openMenu: (userId, x, y) => set({ menu: { userId, x, y } }),
  closeProfile: () => set({ profileUserId: null }),
  closeMenu: () => set({ menu: null }),
}));

/** Opens a direct conversation with a user; the conversation panel follows the store's request. */
export function messagingAvailable(): ((userId: string) => void) | null {
  return (userId) => useConversationStore.getState().openWith(userId);
}
