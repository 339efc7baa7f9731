// The parts of the group key manager the chat screens use. The shell makes the manager current
// (../lib/keys); until it has one, sends alert and encrypted text stays locked.
import { currentKeyManager } from '../lib/keys';

export interface StageKeyManager {
  isFounder(channelId: string): boolean;
  hasGroup(channelId: string): boolean;
  reconcileGroup(channelId: string, memberIds: string[]): Promise<boolean>;
  processInbox(): Promise<number>;
  encryptMessage(channelId: string, text: string): Uint8Array | Promise<Uint8Array>;
}

let override: (() => StageKeyManager | null) | null = null;

/** Tests hand in their own manager; null returns to the shell's. */
export function setStageKeyManagerSource(source: (() => StageKeyManager | null) | null): void {
  override = source;
}

/** The current manager when it offers what the chat screens need, else null. */
export function stageKeyManager(): StageKeyManager | null {
  if (override) return override();
  const km = currentKeyManager() as Partial<StageKeyManager> | null;
  if (!km || typeof km.encryptMessage !== 'function') return null;
  return km as StageKeyManager;
}

export const ENCRYPTION_LOADING_ALERT = 'Encryption is still loading — try again in a moment.';
export const NOT_IN_GROUP_ALERT =
  "This device isn't part of this encrypted channel's group yet.\n\nRestore your keys in Settings → Encryption (if you backed them up), or have the channel owner re-open it to re-add you.";
