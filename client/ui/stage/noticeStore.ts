import { create } from 'zustand';

/**
 * What a composer could not do and why, shown in the page above that composer until it is
 * dismissed or the next send. `where` tells the chat stage's composer from the thread panel's.
 */
export interface ComposerNotice {
  where: 'stage' | 'thread';
  channelId: string;
  /** a catalogue key */
  text: string;
}

export const useComposerNoticeStore = create<{
  notice: ComposerNotice | null;
  show(notice: ComposerNotice): void;
  clear(): void;
}>((set) => ({
  notice: null,
  show: (notice) => set({ notice }),
  clear: () => set({ notice: null }),
}));
