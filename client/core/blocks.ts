// Whom the current user has blocked: the list from the server, and the two changes to it. Screens
// hide a blocked author's messages behind a line; the server closes conversations with them.
import { create } from 'zustand';
import { blockUser, listBlocks, unblockUser } from './api';
import type { BlockedUser } from './records';

export interface BlockStore {
  list: BlockedUser[];
  /** user id -> true, for the message list */
  blocked: Record<string, true>;
  setBlocks(list: BlockedUser[]): void;
}

export const useBlockStore = create<BlockStore>()((set) => ({
  list: [],
  blocked: {},
  setBlocks(list) {
    const blocked: Record<string, true> = {};
    for (const b of list) blocked[b.user_id] = true;
    set({ list: [...list], blocked });
  },
}));

/** Reads the list again; a failure keeps the one already shown. */
export async function reloadBlocks(): Promise<void> {
  try {
    useBlockStore.getState().setBlocks(await listBlocks());
  } catch {
    /* kept as it was */
  }
}

/** Blocks or unblocks, then reloads the list. A refusal is thrown with the server's text. */
export async function setBlocked(userId: string, block: boolean): Promise<void> {
  await (block ? blockUser(userId) : unblockUser(userId));
  await reloadBlocks();
}
