// The rules every screen follows for end-to-end-encrypted channels, kept apart from the screens so
// that the stage, the thread panel, the composer, the channel dialogs and the shell behave the same
// and the tests that run these rules on the real engine and server cover what users run.
// Encrypted are exactly the channels flagged e2ee; direct conversations and voice channels never
// are. Outcomes come back as values naming a catalogue text; the screens translate and show them.
import {
  listMembers,
  localStore,
  LOCKED_PLACEHOLDER,
  setDisplayDecryptor,
  useEncryptionStatusStore,
  useMemberStore,
  type KeyValueStore,
  type PresenceStatus,
} from '../core';
import {
  currentKeyManager,
  decryptForDisplay,
  GroupKeyManager,
  setCurrentKeyManager,
  type ManagerOptions,
} from './keyManager';

/** How often the inbox is polled once the manager has started. */
export const INBOX_POLL_MS = 12_000;

/** Catalogue keys of the texts the screens show for the outcomes below. */
export const E2EE_TEXT = {
  loading: 'chat.encryptionLoading',
  notInGroup: 'chat.notInEncryptedGroup',
  threadNotInGroup: 'thread.notInEncryptedChannel',
  waiting: 'chat.waitingForKeyHolder',
  lockedLoading: 'chat.lockedLoading',
  lockedUnreadable: 'chat.lockedUnreadable',
  engineNotReady: 'manageChannel.engineNotReady',
  rekeyDone: 'manageChannel.rekeyDone',
} as const;
export type E2eeTextKey = (typeof E2EE_TEXT)[keyof typeof E2EE_TEXT];

export interface ChannelLike {
  kind: string;
  e2ee?: boolean;
}

/** Only channels flagged e2ee are encrypted; direct conversations never are. */
export function isEncrypted(channel: ChannelLike | null | undefined, direct = false): boolean {
  return !direct && channel?.e2ee === true;
}

/** Whether a key manager is loaded and current on this page. */
export function encryptionLoaded(): boolean {
  return currentKeyManager() !== null;
}

// ---- display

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

/** Whether a message is shown as the lock because its text could not be produced. */
export function isLocked(message: { body: string; ciphertext?: string | null }): boolean {
  return !!message.ciphertext && message.body === LOCKED_PLACEHOLDER;
}

/** Why a message shows the lock: the catalogue key of its tooltip. */
export function lockedReason(): E2eeTextKey {
  return encryptionLoaded() ? E2EE_TEXT.lockedUnreadable : E2EE_TEXT.lockedLoading;
}

// ---- sending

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

/**
 * The text a composer shows for a failed encryption, or null when there is nothing to say. The
 * thread composer sends nothing while encryption loads, without a word; it has its own text for a
 * missing group.
 */
export function sendFailureText(outcome: EncryptOutcome, composer: 'stage' | 'thread'): E2eeTextKey | null {
  if (outcome.ok) return null;
  if (outcome.reason === 'loading') return composer === 'stage' ? E2EE_TEXT.loading : null;
  return composer === 'stage' ? E2EE_TEXT.notInGroup : E2EE_TEXT.threadNotInGroup;
}

// ---- founding, opening, re-establishing

/** The ids of the active server's members, the set every channel group follows. */
export function serverMemberIds(): string[] {
  return useMemberStore.getState().members.map((m) => m.id);
}

// Channels created encrypted before the manager had loaded. They are founded as soon as it has,
// instead of being left with no group at all. Kept in the user's store too, so a reload or a
// closed window before the load finished loses none; the member list of such a channel is then
// read from the server when it is founded.
const pendingFoundings = new Map<string, () => string[]>();

/** Where the channels waiting for their founding are kept: a JSON list of { channel, server }. */
export const pendingFoundingsKey = (uid: string) => 'tmh_mls_found_pending_' + uid;

interface PendingFounding {
  channel: string;
  server: string;
}

// The user whose manager is being started, and the store it keeps its state in.
let owner: { uid: string; store: KeyValueStore } | null = null;

function readPending(o: { uid: string; store: KeyValueStore }): PendingFounding[] {
  try {
    const value: unknown = JSON.parse(o.store.get(pendingFoundingsKey(o.uid)) ?? '[]');
    if (!Array.isArray(value)) return [];
    return value.filter(
      (x): x is PendingFounding => typeof x?.channel === 'string' && typeof x?.server === 'string',
    );
  } catch {
    return []; // unreadable: nothing to found
  }
}

function writePending(o: { uid: string; store: KeyValueStore }, list: PendingFounding[]): void {
  if (list.length === 0) o.store.remove(pendingFoundingsKey(o.uid));
  else o.store.set(pendingFoundingsKey(o.uid), JSON.stringify(list));
}

function forgetPending(channelId: string): void {
  pendingFoundings.delete(channelId);
  if (!owner) return;
  const list = readPending(owner);
  const rest = list.filter((p) => p.channel !== channelId);
  if (rest.length !== list.length) writePending(owner, rest);
}

export type FoundOutcome = 'founded' | 'deferred' | 'failed';

/**
 * After a new encrypted channel of server `serverId` was created: found its group from this
 * device. Without a loaded manager the founding waits for it ('deferred'); a failure leaves the
 * channel without a group, which re-establishing repairs.
 */
export async function foundChannelGroup(
  channelId: string,
  serverId: string,
  memberIds: () => string[] = serverMemberIds,
): Promise<FoundOutcome> {
  const manager = currentKeyManager();
  if (!manager) {
    pendingFoundings.set(channelId, memberIds);
    if (owner) {
      const list = readPending(owner).filter((p) => p.channel !== channelId);
      writePending(owner, [...list, { channel: channelId, server: serverId }]);
    }
    return 'deferred';
  }
  try {
    await manager.establishGroup(channelId, memberIds());
    return 'founded';
  } catch {
    return 'failed';
  }
}

/** The member ids of a server read from the server; none when that fails (the founder adds them later). */
async function membersOf(serverId: string): Promise<string[]> {
  try {
    return (await listMembers(serverId)).map((m) => m.user_id);
  } catch {
    return [];
  }
}

/** Founds the groups of the channels created while `manager` was loading; returns how many were. */
async function foundPending(manager: GroupKeyManager, store: KeyValueStore): Promise<number> {
  const o = { uid: manager.uid, store };
  const waiting = new Map<string, () => Promise<string[]>>();
  for (const p of readPending(o)) waiting.set(p.channel, () => membersOf(p.server));
  for (const [channelId, memberIds] of pendingFoundings) waiting.set(channelId, async () => memberIds());
  let founded = 0;
  for (const [channelId, memberIds] of waiting) {
    // taken off the list before the attempt: a failure is repaired by re-establishing, not retried
    forgetPending(channelId);
    try {
      await manager.establishGroup(channelId, await memberIds());
      founded++;
    } catch {
      // stays without a group; re-establishing from the channel settings repairs it
    }
  }
  return founded;
}

export interface MemberPresence {
  id: string;
  status: PresenceStatus;
}

/**
 * Who keeps the channel group in line with the server's members from this device. The founder
 * adds and removes. While the founder is offline (or gone), the first online member of the group
 * in leaf order other than the founder may add the members who joined meanwhile, so that nobody
 * waits for the founder's return; exactly one device at a time takes that role, and removing
 * stays with the founder.
 */
export function membershipRole(manager: GroupKeyManager, channelId: string, members: readonly MemberPresence[]): 'founder' | 'deputy' | 'none' {
  if (!manager.hasGroup(channelId)) return 'none';
  if (manager.isFounder(channelId)) return 'founder';
  const inGroup = manager.groupMembers(channelId);
  if (inGroup.length === 0) return 'none';
  const online = new Set(members.filter((m) => m.status !== 'offline').map((m) => m.id));
  online.add(manager.uid);
  const [founder, ...rest] = inGroup;
  if (online.has(founder)) return 'none';
  return rest.find((id) => online.has(id)) === manager.uid ? 'deputy' : 'none';
}

/**
 * An encrypted channel is open (its history loaded) or its member list changed: the founder
 * brings the group in line with the server's members, a deputy adds those missing, and a device
 * without the group looks for its Welcome. True when the display should be redone.
 */
export async function syncChannelGroup(channelId: string, members: readonly MemberPresence[]): Promise<boolean> {
  const manager = currentKeyManager();
  if (!manager) return false;
  const ids = members.map((m) => m.id);
  try {
    switch (membershipRole(manager, channelId, members)) {
      case 'founder':
        return await manager.reconcileGroup(channelId, ids);
      case 'deputy':
        return await manager.addMissingMembers(channelId, ids);
      default:
        if (!manager.hasGroup(channelId)) return (await manager.processInbox()) > 0;
    }
  } catch {
    // locked messages stay locked until the next opening or inbox poll
  }
  return false;
}

/** What the composer area of an encrypted channel explains, or null when posting works. */
export function channelNotice(channelId: string): E2eeTextKey | null {
  const manager = currentKeyManager();
  if (!manager) return null;
  return manager.hasGroup(channelId) ? null : E2EE_TEXT.waiting;
}

export type ReestablishOutcome = { ok: true; text: E2eeTextKey } | { ok: false; text: E2eeTextKey } | { ok: false; error: string };

/**
 * Re-keys a channel (its settings, or a channel founded while the key manager was loading): a new
 * group on this device, Welcomes to every member with a claimable key package; this device
 * becomes the founder.
 */
export async function reestablishChannel(channelId: string, memberIds: string[] = serverMemberIds()): Promise<ReestablishOutcome> {
  const manager = currentKeyManager();
  if (!manager) return { ok: false, text: E2EE_TEXT.engineNotReady };
  try {
    await manager.establishGroup(channelId, memberIds, true);
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
  forgetPending(channelId);
  useEncryptionStatusStore.getState().bumpRedecrypt();
  return { ok: true, text: E2EE_TEXT.rekeyDone };
}

// ---- the manager's life on a page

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
  /** after each inbox poll: keep the open channel's group in line (founder or deputy) */
  onPoll?(): Promise<unknown> | void;
  options?: ManagerOptions;
  pollMs?: number;
}

/**
 * Starts the user's key manager: load, make current (also as the core's display decryptor), top
 * the key packages up, apply the inbox, found the channels created while loading, report
 * readiness, then poll the inbox. A failed start logs "MLS init failed".
 */
export function startKeyManager(userId: string, hooks: StartHooks): KeyManagerStart {
  let stopped = false;
  let timer: ReturnType<typeof setInterval> | null = null;
  let manager: GroupKeyManager | null = null;
  const store = hooks.options?.store ?? localStore;
  const me = { uid: userId, store };
  owner = me;
  const started = (async (): Promise<GroupKeyManager | null> => {
    const km = await GroupKeyManager.load(userId, hooks.options);
    if (stopped) {
      km.free();
      return null;
    }
    manager = km;
    setCurrentKeyManager(km);
    setDisplayDecryptor(decryptForDisplay);
    await km.replenishKeyPackages();
    const applied = await km.processInbox().catch(() => 0);
    const founded = await foundPending(km, store);
    if (stopped) return null;
    hooks.onReady();
    if (applied + founded > 0) hooks.onApplied();
    timer = setInterval(() => {
      km.processInbox()
        .then((n) => {
          if (stopped) return;
          if (n > 0) hooks.onApplied();
          return hooks.onPoll?.();
        })
        .catch((e) => console.warn('MLS inbox', e));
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
      // Channels created by a user who is no longer signed in are not founded by the next one;
      // those kept in this user's store wait for this user's next start.
      pendingFoundings.clear();
      if (owner === me) owner = null;
      if (manager && currentKeyManager() === manager) {
        setCurrentKeyManager(null);
        setDisplayDecryptor(null);
      }
    },
  };
}

// ---- what else the screens ask

/** Which composer controls an encrypted channel keeps: text and emoji only. */
export function composerControls(encrypted: boolean) {
  return { emoji: true, attach: !encrypted, image: !encrypted, gif: !encrypted, embed: !encrypted };
}

/**
 * Forwarding and event announcements only ever go to plain channels that take text: any kind but
 * voice (text and announcement channels), never an encrypted one.
 */
export function isPlainPostTarget(channel: ChannelLike): boolean {
  return channel.kind !== 'voice' && channel.e2ee !== true;
}

/** Translations of encrypted text are memoised apart from plain ones. */
export function translationMemoKey(encrypted: boolean, target: string, text: string): string {
  return (encrypted ? 'e:' : '') + target + '|' + text;
}
