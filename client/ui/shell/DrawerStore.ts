import { create } from 'zustand';

/** The two off-canvas drawers of narrow windows; at most one is open. */
export const useDrawerStore = create<{
  navOpen: boolean;
  membersOpen: boolean;
  setNav(open: boolean): void;
  setMembers(open: boolean): void;
  closeDrawers(): void;
}>((set) => ({
  navOpen: false,
  membersOpen: false,
  setNav: (navOpen) => set({ navOpen, membersOpen: false }),
  setMembers: (membersOpen) => set({ membersOpen, navOpen: false }),
  closeDrawers: () => set({ navOpen: false, membersOpen: false }),
}));
