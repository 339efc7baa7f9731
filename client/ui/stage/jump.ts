// A request to show one message in its channel (search results): the stage opens the channel,
// reads older pages until the message is loaded, then scrolls to it and highlights it.
import { create } from 'zustand';
import { useChannelStore } from '../../core';

export interface JumpTarget {
  channelId: string;
  messageId: string;
}

export const useJumpRequest = create<{ target: JumpTarget | null; done(): void }>()((set) => ({
  target: null,
  done: () => set({ target: null }),
}));

/** How many older pages a jump reads at most before giving up on a message it cannot find. */
export const JUMP_PAGE_LIMIT = 40;

export function jumpToMessage(channelId: string, messageId: string): void {
  useJumpRequest.setState({ target: { channelId, messageId } });
  useChannelStore.getState().setActiveChannel(channelId);
}
