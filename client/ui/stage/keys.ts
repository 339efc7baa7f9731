// The parts of the group key manager the chat screens use. The manager made current by the
// shell's start is the one used; until there is one, sends alert and encrypted text stays locked.
import { displayText } from '../../core';
import { currentKeyManager, decryptForDisplay } from '../../e2ee';
import { currentKeyManager as shellKeyManager } from '../lib/keys';

export { ENCRYPTION_LOADING_ALERT, NOT_IN_GROUP_ALERT } from '../../e2ee';

export interface StageKeyManager {
  isFounder(channelId: string): boolean;
  hasGroup(channelId: string): boolean;
  reconcileGroup(channelId: string, memberIds: string[]): Promise<boolean>;
  processInbox(): Promise<number>;
  encryptMessage(channelId: string, text: string): Uint8Array | Promise<Uint8Array>;
}

let override: (() => StageKeyManager | null) | null = null;

/** Tests hand in their own manager; null returns to the real one. */
export function setStageKeyManagerSource(source: (() => StageKeyManager | null) | null): void {
  override = source;
}

/** The current manager when it offers what the chat screens need, else null. */
export function stageKeyManager(): StageKeyManager | null {
  if (override) return override();
  const km = (currentKeyManager() ?? shellKeyManager()) as Partial<StageKeyManager> | null;
  if (!km || typeof km.encryptMessage !== 'function') return null;
  return km as StageKeyManager;
}

/** The display rule: the plaintext of a ciphertext, or the locked placeholder. */
export async function displayDecrypt(channelId: string, ciphertext: string): Promise<string> {
  if (currentKeyManager()) return decryptForDisplay(channelId, ciphertext);
  return displayText(channelId, ciphertext);
}
