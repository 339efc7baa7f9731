// How the shell reaches the group key manager. The manager is optional: until one is registered
// the start does nothing and encrypted channels stay locked, but everything else runs.
export interface KeyManagerLike {
  replenishKeyPackages(): Promise<void>;
  processInbox(): Promise<number>;
  establishGroup(channelId: string, memberIds: string[], force: boolean): Promise<void>;
}
export type KeyManagerLoader = (userId: string) => Promise<KeyManagerLike | null>;

let loader: KeyManagerLoader = async () => null;
let current: KeyManagerLike | null = null;

/** Registers the real loader (load the user's MLS state, then make it the current manager). */
export function setKeyManagerLoader(next: KeyManagerLoader): void {
  loader = next;
}
export async function loadKeyManager(userId: string): Promise<KeyManagerLike | null> {
  current = await loader(userId);
  return current;
}
export function stopKeyManager(): void {
  current = null;
}
export const currentKeyManager = (): KeyManagerLike | null => current;
