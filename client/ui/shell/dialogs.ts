import { create } from 'zustand';
import type { SettingsTab } from '../settings/tabs';

/**
 * Which shell-level dialog is open. The top bar and sidebar only set this; each dialog's own
 * screen reads it, so a dialog that is not built yet simply does not show.
 */
export type ShellDialog =
  | { kind: 'search' }
  | { kind: 'userSettings'; tab: SettingsTab }
  | { kind: 'help' }
  | { kind: 'createServer' }
  | { kind: 'joinServer' }
  | { kind: 'createChannel' }
  | { kind: 'serverSettings' }
  | { kind: 'invite' }
  | { kind: 'submitTicket' }
  | { kind: 'ticketQueue' }
  | { kind: 'ticketLog' }
  | { kind: 'manage'; target: { kind: 'channel' | 'category'; id: string; name: string; roleIds: string[]; e2ee: boolean; topic?: string } };

export const useShellDialogs = create<{ open: ShellDialog | null; show(d: ShellDialog): void; close(): void }>((set) => ({
  open: null,
  show: (open) => set({ open }),
  close: () => set({ open: null }),
}));

/** Opens the user settings dialog on `tab` (messages that send the user to a setting use this). */
export const openSettings = (tab: SettingsTab): void => useShellDialogs.getState().show({ kind: 'userSettings', tab });
