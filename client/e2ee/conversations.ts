// The rules every screen follows for end-to-end-encrypted channels, kept apart from the screens so
// that the stage, the thread panel, the composer, the channel dialogs and the gateway handlers all
// behave the same. Encrypted are exactly the channels flagged e2ee; direct conversations and voice
// channels never are.
import {
  currentKeyManager,
  decryptForDisplay,
  GroupKeyManager,
  setCurrentKeyManager,
  type ManagerOptions,
} from './keyManager';

/** Main composer alert while no key manager is loaded. */
export const ENCRYPTION_LOADING_ALERT = 'Encryption is still loading — try again in a moment.';

/** Main composer alert when this device holds no group for the channel. */
export const NOT_IN_GROUP_ALERT =
  "This device isn't part of this encrypted channel's group yet.\n\nRestore your keys in Settings → Encryption (if you backed them up), or have the channel owner re-open it to re-add you.";

/** How often the inbox is polled once the manager has started. */
export const INBOX_POLL_MS = 12_000;

export interface ChannelLike {
  kind: string;
  e2ee?: boolean;
}

/** Only channels flagged e2ee are encrypted; direct conversations never are. */
export function isEncrypted(channel: ChannelLike | null | undefined, direct = false): boolean {
  return !direct && channel?.e2ee === true;
}

/** The text a message shows: its decryption when it carries a ciphertext, else the server's body. */
export function displayBody(channelId: string, message: { body: string; ciphertext?: string | null }): string {
  return message.ciphertext ? decryptForDisplay(channelId, message.ciphertext) : message.body;
}

/**
 * Passes every message of an encrypted channel that has a ciphertext through the display rule
 * again; the others are returned as they were. A new list only when something changed.
 */
export function redecrypt<T extends { body: string; ciphertext?: string | null }>(channelId: string, messages: T[]): T[] {
  let changed = false;
  const out = messages.map((m) => {
    if (!m.ciphertext) return m;
    const body = decryptForDisplay(channelId, m.ciphertext);
    if (body === m.body) return m;
    changed = true;
    return { ...m, body };
  });
  return changed ? out : messages;
}

export type EncryptOutcome =
  | { ok: true; ciphertext: Uint8Array }
  | { ok: false; reason: 'loading' }
  | { ok: false; reason: 'no-group'; error: string };

/**
 * Encrypts outgoing text (a send or an edit). The caller sends an empty body with the ciphertext
 * on success; on failure nothing is sent and the reply target stays.
 */
export function encryptOutgoing(channelId: string, text: string): EncryptOutcome {
  const manager = currentKeyManager();
  if (!manager) return { ok: false, reason: 'loading' };
  try {
    return { ok: true, ciphertext: manager.encryptMessage(channelId, text) };
  } catch (e) {
    return { ok: false, reason: 'no-group', error: e instanceof Error ? e.message : String(e) };
  }
}

/** The main composer's alert for a failed encryption (the thread composer uses its own texts). */
export function sendAlert(outcome: EncryptOutcome): string | null {
  if (outcome.ok) return null;
  return outcome.reason === 'loading' ? ENCRYPTION_LOADING_ALERT : NOT_IN_GROUP_ALERT;
}

/**
 * After a new encrypted channel was created: found its group from this device when a manager is
 * loaded. A failure leaves the channel without a group (its settings offer re-establishing).
 */
export async function foundChannelGroup(channelId: string, memberIds: string[]): Promise<void> {
  const manager = currentKeyManager();
  if (!manager) return;
  try {
    await manager.establishGroup(channelId, memberIds);
  } catch {
    // re-establishing from the channel settings repairs it
  }
}

/**
 * After an encrypted channel's history was loaded: the founder brings the group in line with the
 * server's members; any other device without the group looks for its Welcome. True when the
 * display should be redone.
 */
export async function afterChannelOpened(channelId: string, memberIds: string[]): Promise<boolean> {
  const manager = currentKeyManager();
  if (!manager) return false;
  try {
    if (manager.isFounder(channelId)) return await manager.reconcileGroup(channelId, memberIds);
    if (!manager.hasGroup(channelId)) return (await manager.processInbox()) > 0;
  } catch {
    // locked messages stay locked until the next opening or inbox poll
  }
  return false;
}

/**
 * Re-keys a channel from its settings: a new group on this device, Welcomes to every member with
 * a claimable key package. 'no-manager' when encryption has not loaded; errors go to the caller.
 */
export async function reestablishChannel(channelId: string, memberIds: string[]): Promise<'done' | 'no-manager'> {
  const manager = currentKeyManager();
  if (!manager) return 'no-manager';
  await manager.establishGroup(channelId, memberIds, true);
  return 'done';
}

export interface KeyManagerStart {
  /** stops the inbox poll and clears the current manager when it is still this one */
  stop(): void;
  /** resolves with the manager once it is loaded and current, or null when the start failed or was stopped */
  started: Promise<GroupKeyManager | null>;
}

export interface StartHooks {
  /** the first inbox run is done: encryption is ready */
  onReady(): void;
  /** something was applied: redo the display of encrypted text */
  onApplied(): void;
  options?: ManagerOptions;
  pollMs?: number;
}

/**
 * Starts the user's key manager: load, make current, top the key packages up, apply the inbox,
 * report readiness, then poll the inbox. A failed start logs "MLS init failed".
 */
export function startKeyManager(userId: string, hooks: StartHooks): KeyManagerStart {
  let stopped = false;
  let timer: ReturnType<typeof setInterval> | null = null;
  let manager: GroupKeyManager | null = null;
  const started = (async (): Promise<GroupKeyManager | null> => {
    const km = await GroupKeyManager.load(userId, hooks.options);
    if (stopped) {
      km.free();
      return null;
    }
    manager = km;
    setCurrentKeyManager(km);
    await km.replenishKeyPackages();
    const applied = await km.processInbox().catch(() => 0);
    if (stopped) return null;
    hooks.onReady();
    if (applied > 0) hooks.onApplied();
    timer = setInterval(() => {
      km.processInbox().then(
        (n) => {
          if (!stopped && n > 0) hooks.onApplied();
        },
        (e) => console.warn('MLS inbox', e),
      );
    }, hooks.pollMs ?? INBOX_POLL_MS);
    return km;
  })().catch((e) => {
    console.warn('MLS init failed', e);
    return null;
  });
  return {
    started,
    stop() {
      stopped = true;
      if (timer) clearInterval(timer);
      if (manager && currentKeyManager() === manager) setCurrentKeyManager(null);
    },
  };
}

/** Which composer controls an encrypted channel keeps: text and emoji only. */
export function composerControls(encrypted: boolean) {
  return { emoji: true, attach: !encrypted, image: !encrypted, gif: !encrypted, embed: !encrypted };
}

/** Forwarding and event announcements only ever go to plain text or announcement channels. */
export function isPlainPostTarget(channel: ChannelLike): boolean {
  return (channel.kind === 'text' || channel.kind === 'announcement') && channel.e2ee !== true;
}

/** Translations of encrypted text are memoised apart from plain ones. */
export function translationMemoKey(encrypted: boolean, target: string, text: string): string {
  return (encrypted ? 'e:' : '') + target + '|' + text;
}
