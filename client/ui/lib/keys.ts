// The shell's hold on the group key manager: load the user's MLS state, make it the current
// manager and hand its display decryptor to the core. Failures leave encrypted text locked.
import { setDisplayDecryptor } from '../../core';
import { GroupKeyManager, currentKeyManager as e2eeCurrent, decryptForDisplay, setCurrentKeyManager } from '../../e2ee';

export interface KeyManagerLike {
  replenishKeyPackages(): Promise<unknown>;
  processInbox(): Promise<number>;
  establishGroup(channelId: string, memberIds: string[], force?: boolean): Promise<void>;
}
export type KeyManagerLoader = (userId: string) => Promise<KeyManagerLike | null>;

const realLoader: KeyManagerLoader = async (userId) => {
  const manager = await GroupKeyManager.load(userId);
  setCurrentKeyManager(manager);
  setDisplayDecryptor(decryptForDisplay);
  return manager;
};
let loader: KeyManagerLoader = realLoader;

/** Tests may start the shell with a manager of their own; null puts the real one back. */
export function setKeyManagerLoader(next: KeyManagerLoader | null): void {
  loader = next ?? realLoader;
}
export function loadKeyManager(userId: string): Promise<KeyManagerLike | null> {
  return loader(userId);
}
/** Forgets the manager of a user who is no longer the one signed in. */
export function stopKeyManager(): void {
  setCurrentKeyManager(null);
  setDisplayDecryptor(null);
}
export const currentKeyManager = (): KeyManagerLike | null => e2eeCurrent();
