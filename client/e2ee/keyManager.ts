// The group key manager: one MLS engine per signed-in user, kept in the local store across
// restarts, with the bookkeeping of which channel groups this device holds and founded, the pool of
// published key packages, the founding and reconciling of groups, the inbox of Welcomes and
// commits, text encryption with a plaintext cache, and the passphrase-wrapped backup.
import {
  base64ToBytes,
  claimKeyPackage,
  countKeyPackages,
  fetchMlsBackup,
  fetchMlsInbox,
  localStore,
  LOCKED_PLACEHOLDER,
  sendMlsMessages,
  storeMlsBackup,
  uploadKeyPackages,
  type KeyValueStore,
  type MlsDelivery,
  type MlsInboxEntry,
} from '../core';
import { BAD_BACKUP, NO_BACKUP, openBackup, parsePayload, sealBackup, type BackupPayload } from './backup';
import { engineErrorCode, loadEngine, type GroupRecord, type MlsClient, type MlsEngine } from './engine';
import { encodeBase64 as bytesToBase64 } from './base64';
import { keyPackageIdentity } from './keyPackage';
import { openPlaintextStore, plaintextKey, type PlaintextStore } from './plaintextStore';
import { SerialQueue } from './queue';

export { LOCKED_PLACEHOLDER };

/** How long the state write after a decryption may wait for others to join it. */
export const LATE_SAVE_MS = 1000;

/**
 * How many times a membership change is tried again after the server refused its commit because
 * another member's commit for the same epoch came first.
 */
export const COMMIT_RETRIES = 5;

/** How many unclaimed key packages the user keeps on the server. */
export const KEY_PACKAGE_TARGET = 10;

/** The whole engine state in one entry: how it was kept before per-group records (read to migrate). */
export const stateKey = (uid: string) => 'tmh_mls_state_' + uid;
// The state as records (all under the sealed state prefix): the base (identity, signing and
// key-package keys), one record per group, and the index of the groups that have one. A
// message then costs one group's write, not the whole state's.
export const baseStateKey = (uid: string) => stateKey(uid) + '.base';
export const groupIndexKey = (uid: string) => stateKey(uid) + '.groups';
export const groupStateKey = (uid: string, groupId: string) => stateKey(uid) + '.g.' + groupId;
export const groupsKey = (uid: string) => 'tmh_mls_groups_' + uid;
export const foundersKey = (uid: string) => 'tmh_mls_founder_' + uid;
export { plaintextKey };

/** The server rows the manager uses; by default the client core's REST catalogue. */
export interface MlsDeliveryApi {
  uploadKeyPackages(packages: Uint8Array[]): Promise<number>;
  countKeyPackages(): Promise<number>;
  claimKeyPackage(userId: string): Promise<Uint8Array>;
  sendMlsMessages(channelId: string, messages: MlsDelivery[]): Promise<unknown>;
  fetchMlsInbox(): Promise<MlsInboxEntry[]>;
  storeMlsBackup(bytes: Uint8Array): Promise<void>;
  fetchMlsBackup(): Promise<Uint8Array | null>;
}

export const coreDeliveryApi: MlsDeliveryApi = {
  uploadKeyPackages,
  countKeyPackages,
  claimKeyPackage,
  sendMlsMessages,
  fetchMlsInbox,
  storeMlsBackup,
  fetchMlsBackup,
};

export interface ManagerOptions {
  /** the local store (default: the client's) */
  store?: KeyValueStore;
  /** the server rows (default: the client core's) */
  api?: MlsDeliveryApi;
  /** the engine module (default: the shared page-wide load) */
  engine?: () => Promise<MlsEngine>;
  /** where background failures are reported (default: console.warn) */
  warn?: (text: string, ...details: unknown[]) => void;
  /** where the plaintext cache lives (default: IndexedDB where the page has it, else the store) */
  plaintexts?: (store: KeyValueStore, uid: string) => Promise<PlaintextStore>;
}

const encoder = new TextEncoder();
const utf8 = (text: string) => encoder.encode(text);
// Invalid sequences become U+FFFD rather than failing: a message is shown, never lost.
const fromUtf8 = (bytes: Uint8Array) => new TextDecoder('utf-8', { fatal: false }).decode(bytes);

/** The packed key-package list the engine's addMembers reads: a 32-bit big-endian length, then bytes. */
export function packKeyPackages(packages: Uint8Array[]): Uint8Array {
  let total = 0;
  for (const p of packages) total += 4 + p.length;
  const out = new Uint8Array(total);
  const view = new DataView(out.buffer);
  let at = 0;
  for (const p of packages) {
    view.setUint32(at, p.length, false);
    out.set(p, at + 4);
    at += 4 + p.length;
  }
  return out;
}

function readList(store: KeyValueStore, key: string): Set<string> {
  const text = store.get(key);
  if (text === null) return new Set();
  try {
    const value: unknown = JSON.parse(text);
    if (Array.isArray(value)) return new Set(value.filter((x): x is string => typeof x === 'string'));
  } catch {
    // unreadable bookkeeping counts as empty
  }
  return new Set();
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** The server's answer: another commit of the group's epoch was taken first. */
function isEpochConflict(e: unknown): boolean {
  return typeof e === 'object' && e !== null && (e as { status?: unknown }).status === 409;
}

/** Removes the stored group records and their index. */
function clearGroupRecords(store: KeyValueStore, uid: string): void {
  for (const id of readList(store, groupIndexKey(uid))) store.remove(groupStateKey(uid, id));
  store.remove(groupIndexKey(uid));
}

/**
 * The engine state as stored. Records when there is a base record; else the whole-state entry of
 * before (the first save then writes it as records and removes it); null for neither or for state
 * that will not import.
 */
function importStored(store: KeyValueStore, uid: string, engine: MlsEngine): { client: MlsClient; legacy: boolean } | null {
  const base = store.get(baseStateKey(uid));
  if (base !== null) {
    try {
      const groups: GroupRecord[] = [];
      for (const id of readList(store, groupIndexKey(uid))) {
        const record = store.get(groupStateKey(uid, id));
        // a group whose record never reached storage is lost like an unsaved state was before
        if (record !== null) groups.push({ id: base64ToBytes(id), record: base64ToBytes(record) });
      }
      return { client: engine.MlsClient.importRecords(base64ToBytes(base), groups), legacy: false };
    } catch {
      return null;
    }
  }
  const whole = store.get(stateKey(uid));
  if (whole === null) return null;
  try {
    return { client: engine.MlsClient.importState(base64ToBytes(whole)), legacy: true };
  } catch {
    return null;
  }
}

export class GroupKeyManager {
  /** channels whose group this device holds (founded or joined) */
  readonly groupIds: Set<string>;
  /** channels whose group this device founded */
  readonly founders: Set<string>;
  /** plaintext by the base64 of its ciphertext */
  readonly ptCache: Map<string, string>;
  private readonly queue = new SerialQueue();
  private readonly store: KeyValueStore;
  private readonly api: MlsDeliveryApi;
  private readonly engine: MlsEngine;
  private readonly warn: (text: string, ...details: unknown[]) => void;
  private readonly plaintexts: PlaintextStore;
  // ids (base64) of the groups with a stored record, as the index entry lists them
  private readonly storedGroups: Set<string>;
  // Records taken from the engine but not yet written (a write that failed is tried with the next
  // save). Groups go first, then the index naming them, then the base: a join's group is stored
  // before the base that no longer holds the key package it consumed.
  private readonly unsavedGroups = new Map<string, string>();
  private unsavedBase: string | null = null;
  private indexDirty = false;
  // Writes wait for the end of the current turn of the event loop, so a burst (a history of fifty
  // messages decrypted in one pass, a reconcile's several engine calls) costs one write each.
  private stateDirty = false;
  private readonly ptPending: [string, string][] = [];
  private flushQueued = false;
  // A decryption only moves a ratchet forward: a state written a moment later loses nothing (at
  // worst the same message can be decrypted again), so in a busy account those writes are
  // gathered for up to a second, and written at once when the page is hidden or closed.
  private lateDirty = false;
  private lateTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly onHide = () => {
    if (typeof document === 'undefined' || document.visibilityState === 'hidden') this.flushLate();
  };

  private constructor(
    public client: MlsClient,
    readonly uid: string,
    engine: MlsEngine,
    options: ManagerOptions,
    plaintexts: PlaintextStore,
    cache: Map<string, string>,
  ) {
    this.engine = engine;
    this.store = options.store ?? localStore;
    this.api = options.api ?? coreDeliveryApi;
    this.warn = options.warn ?? ((text, ...details) => console.warn(text, ...details));
    this.groupIds = readList(this.store, groupsKey(uid));
    this.founders = readList(this.store, foundersKey(uid));
    this.storedGroups = readList(this.store, groupIndexKey(uid));
    this.plaintexts = plaintexts;
    this.ptCache = cache;
    globalThis.addEventListener?.('pagehide', this.onHide);
    globalThis.addEventListener?.('visibilitychange', this.onHide);
  }

  /**
   * The manager for `uid`: its stored engine state when that imports, else a fresh identity, saved
   * at once so the new signing key is kept before anything is published under it.
   */
  static async load(uid: string, options: ManagerOptions = {}): Promise<GroupKeyManager> {
    const engine = await (options.engine ?? loadEngine)();
    const store = options.store ?? localStore;
    const stored = importStored(store, uid, engine);
    // Records left from a state that is no longer the one in use would come back with it.
    if (!stored || stored.legacy) clearGroupRecords(store, uid);
    const client = stored?.client ?? new engine.MlsClient(uid);
    const plaintexts = await (options.plaintexts ?? ((s, u) => openPlaintextStore(s, u, options.warn)))(store, uid);
    let cache: Map<string, string>;
    try {
      cache = await plaintexts.load();
    } catch {
      cache = new Map();
    }
    const manager = new GroupKeyManager(client, uid, engine, options, plaintexts, cache);
    manager.saveNow();
    // the whole-state entry goes once its records are written (it stays if they could not be)
    if (manager.allSaved) store.remove(stateKey(uid));
    return manager;
  }

  /** Runs `task` after every earlier queued task has settled; a failure never blocks later ones. */
  run<T>(task: () => Promise<T> | T): Promise<T> {
    return this.queue.run(task);
  }

  // ---- bookkeeping and persistence

  hasGroup(channelId: string): boolean {
    return this.groupIds.has(channelId);
  }

  isFounder(channelId: string): boolean {
    return this.founders.has(channelId);
  }

  markGroup(channelId: string): void {
    this.groupIds.add(channelId);
    this.store.set(groupsKey(this.uid), JSON.stringify([...this.groupIds]));
  }

  markFounder(channelId: string): void {
    this.founders.add(channelId);
    this.store.set(foundersKey(this.uid), JSON.stringify([...this.founders]));
  }

  /** Marks the engine state for writing at the end of this turn of the event loop. */
  save(): void {
    this.stateDirty = true;
    this.queueFlush();
  }

  /**
   * Writes what changed of the engine state now (after encrypting: the epoch's sender ratchet must
   * not be reused); returns the ids of the groups written.
   */
  saveNow(): Set<string> {
    this.stateDirty = false;
    this.lateDirty = false;
    const written = new Set<string>();
    const changes = this.client.exportChanges();
    for (const g of changes.groups) this.unsavedGroups.set(bytesToBase64(g.id), bytesToBase64(g.record));
    if (changes.base) this.unsavedBase = bytesToBase64(changes.base);
    for (const [id, record] of this.unsavedGroups) {
      this.store.set(groupStateKey(this.uid, id), record);
      this.unsavedGroups.delete(id);
      written.add(id);
      if (!this.storedGroups.has(id)) {
        this.storedGroups.add(id);
        this.indexDirty = true;
      }
    }
    if (this.indexDirty) {
      this.store.set(groupIndexKey(this.uid), JSON.stringify([...this.storedGroups]));
      this.indexDirty = false;
    }
    if (this.unsavedBase !== null) {
      this.store.set(baseStateKey(this.uid), this.unsavedBase);
      this.unsavedBase = null;
    }
    return written;
  }

  /** Whether every record taken from the engine has reached the store. */
  private get allSaved(): boolean {
    return this.unsavedGroups.size === 0 && this.unsavedBase === null && !this.indexDirty;
  }

  /** Writes the cache entries added since the last write, at the end of this turn. */
  persistPt(): void {
    this.queueFlush();
  }

  private cacheText(key: string, text: string): void {
    this.ptCache.set(key, text);
    this.ptPending.push([key, text]);
    this.persistPt();
  }

  private queueFlush(): void {
    if (this.flushQueued) return;
    this.flushQueued = true;
    queueMicrotask(() => this.flush());
  }

  /**
   * Writes what is pending: the engine state first, always, so that a store too full for the
   * cache can never cost the state (texts not written stay in memory and go with the next write).
   */
  flush(): void {
    this.flushQueued = false;
    if (this.stateDirty) {
      try {
        this.saveNow();
      } catch (e) {
        this.warn('MLS state write failed', errorText(e));
      }
    }
    if (this.ptPending.length > 0) {
      const entries = this.ptPending.splice(0);
      try {
        this.plaintexts.add(entries, this.ptCache);
      } catch (e) {
        this.warn('plaintext cache write failed', errorText(e));
      }
    }
  }

  /** Marks the state for writing within LATE_SAVE_MS (where the cache cannot crowd it out). */
  private saveLater(): void {
    if (this.plaintexts.sharesStateStore) {
      this.save();
      return;
    }
    this.lateDirty = true;
    if (!this.lateTimer) this.lateTimer = setTimeout(() => this.flushLate(), LATE_SAVE_MS);
  }

  private flushLate(): void {
    if (this.lateTimer) clearTimeout(this.lateTimer);
    this.lateTimer = null;
    if (this.lateDirty) this.stateDirty = true;
    this.flush();
  }

  /** Resolves when every pending write has reached storage. */
  async settled(): Promise<void> {
    this.flushLate();
    await this.plaintexts.settled();
  }

  // ---- engine wrappers: each call is followed by a save

  createGroup(groupId: Uint8Array): void {
    this.client.createGroup(groupId);
    this.save();
  }

  addMember(groupId: Uint8Array, keyPackage: Uint8Array): { commit: Uint8Array; welcome: Uint8Array } {
    return this.takeAdd(() => this.client.addMember(groupId, keyPackage));
  }

  addMembers(groupId: Uint8Array, keyPackages: Uint8Array[]): { commit: Uint8Array; welcome: Uint8Array } {
    return this.takeAdd(() => this.client.addMembers(groupId, packKeyPackages(keyPackages)));
  }

  join(welcome: Uint8Array): Uint8Array {
    const id = this.client.join(welcome);
    this.save();
    return id;
  }

  processCommit(groupId: Uint8Array, message: Uint8Array): void {
    this.client.processCommit(groupId, message);
    this.save();
  }

  removeMembers(groupId: Uint8Array, identities: string[]): Uint8Array {
    try {
      return this.client.removeMembers(groupId, identities);
    } finally {
      // the commit is merged before it is encoded, so even a late failure may have moved the epoch
      this.save();
    }
  }

  encrypt(groupId: Uint8Array, plaintext: Uint8Array): Uint8Array {
    const out = this.client.encrypt(groupId, plaintext);
    this.save();
    return out;
  }

  decrypt(groupId: Uint8Array, message: Uint8Array): Uint8Array {
    const out = this.client.decrypt(groupId, message);
    this.saveLater();
    return out;
  }

  /**
   * Sends a staged commit with its deliveries; the commit becomes the group's state only once the
   * server has taken it. False when another member's commit of this epoch came first: ours is
   * dropped and what was missed is applied, so the caller can work out whether its change is
   * still needed and try again.
   */
  private async sendStaged(channelId: string, groupId: Uint8Array, deliveries: MlsDelivery[]): Promise<boolean> {
    try {
      await this.api.sendMlsMessages(channelId, deliveries);
    } catch (e) {
      this.client.clearPendingCommit(groupId);
      if (!isEpochConflict(e)) throw e;
      await this.applyInbox();
      return false;
    }
    this.client.mergePendingCommit(groupId);
    this.save();
    return true;
  }

  private takeAdd(add: () => { commit: Uint8Array; welcome: Uint8Array; free(): void }) {
    let out: { commit: Uint8Array; welcome: Uint8Array; free(): void };
    try {
      out = add();
    } finally {
      this.save();
    }
    try {
      return { commit: out.commit.slice(), welcome: out.welcome.slice() };
    } finally {
      out.free();
    }
  }

  // ---- key packages

  /** Tops the user's unclaimed key packages on the server up to ten; returns the count afterwards. */
  async replenishKeyPackages(): Promise<number> {
    const count = await this.api.countKeyPackages();
    if (count >= KEY_PACKAGE_TARGET) return count;
    const fresh: Uint8Array[] = [];
    for (let i = count; i < KEY_PACKAGE_TARGET; i++) fresh.push(this.client.keyPackage());
    this.save();
    const stored = await this.api.uploadKeyPackages(fresh);
    return count + stored;
  }

  /** Claims one key package per member (never this user); members without one are left out. */
  private async claimFor(memberIds: string[]): Promise<{ id: string; keyPackage: Uint8Array }[]> {
    const claimed: { id: string; keyPackage: Uint8Array }[] = [];
    // a member listed twice would otherwise be added twice, and the engine refuses the whole add
    for (const id of new Set(memberIds)) {
      if (id === this.uid) continue;
      let keyPackage: Uint8Array;
      try {
        keyPackage = await this.api.claimKeyPackage(id);
      } catch {
        continue; // picked up by a later reconcile
      }
      // A package must speak for the member it was claimed for; anything else would hand the
      // group's keys to whoever's package the server returned. Such a member is skipped like one
      // without a package.
      if (keyPackage.length > 0 && keyPackageIdentity(keyPackage) === id) claimed.push({ id, keyPackage });
    }
    return claimed;
  }

  // ---- groups

  /** Founds the channel's group and sends a Welcome to every member with a claimable key package. */
  establishGroup(channelId: string, memberIds: string[], force = false): Promise<void> {
    return this.run(async () => {
      if (!force && this.hasGroup(channelId)) return;
      const claimed = await this.claimFor(memberIds);
      const groupId = utf8(channelId);
      this.createGroup(groupId);
      if (claimed.length > 0) {
        const { welcome } = this.addMembers(
          groupId,
          claimed.map((c) => c.keyPackage),
        );
        await this.api.sendMlsMessages(
          channelId,
          claimed.map((c) => ({ recipientId: c.id, kind: 'welcome', data: welcome })),
        );
      }
      this.markGroup(channelId);
      this.markFounder(channelId);
    });
  }

  /**
   * Brings the founded group in line with `memberIds`: adds those missing (one commit, one
   * Welcome), then removes those no longer wanted (a second commit for the ones who remain).
   */
  reconcileGroup(channelId: string, memberIds: string[]): Promise<boolean> {
    return this.run(async () => {
      if (!this.isFounder(channelId) || !this.hasGroup(channelId)) return false;
      const added = await this.addMissing(channelId, memberIds);
      const removed = await this.removeUnwanted(channelId, memberIds);
      return added || removed;
    });
  }

  /**
   * Adds the members of `memberIds` the held group lacks, without removing anyone: what a member
   * that holds the group but did not found it may do while the founder is away, so that someone
   * who joined meanwhile is not left waiting. Removals stay with the founder.
   */
  addMissingMembers(channelId: string, memberIds: string[]): Promise<boolean> {
    return this.run(async () => {
      if (!this.hasGroup(channelId)) return false;
      return this.addMissing(channelId, memberIds);
    });
  }

  /** Identities of the channel group's members in leaf order (the founder first); empty when not held. */
  groupMembers(channelId: string): string[] {
    if (!this.hasGroup(channelId)) return [];
    try {
      return this.client.members(utf8(channelId));
    } catch {
      return [];
    }
  }

  private async addMissing(channelId: string, memberIds: string[]): Promise<boolean> {
    const groupId = utf8(channelId);
    for (let attempt = 0; ; attempt++) {
      // worked out afresh each time: a commit that came first may have added some or all of them
      const current = new Set(this.client.members(groupId));
      const missing = memberIds.filter((id) => id !== this.uid && !current.has(id));
      const claimed = await this.claimFor(missing);
      if (claimed.length === 0) return false;
      // Every other member gets the commit, including ones this caller was not told of (someone
      // added by a commit that came first): a member left without it could read nothing more.
      // Members gone from the server are refused that one delivery by the server, not the batch.
      const existingOthers = [...current].filter((id) => id !== this.uid);
      const { commit, welcome } = this.takeAdd(() =>
        this.client.stageAddMembers(groupId, packKeyPackages(claimed.map((c) => c.keyPackage))),
      );
      const sent = await this.sendStaged(channelId, groupId, [
        ...claimed.map((c): MlsDelivery => ({ recipientId: c.id, kind: 'welcome', data: welcome })),
        ...existingOthers.map((id): MlsDelivery => ({ recipientId: id, kind: 'commit', data: commit })),
      ]);
      if (sent) return true;
      if (attempt >= COMMIT_RETRIES) throw new Error('the group kept moving on; adding members is left for later');
    }
  }

  private async removeUnwanted(channelId: string, memberIds: string[]): Promise<boolean> {
    const groupId = utf8(channelId);
    const wanted = new Set(memberIds);
    for (let attempt = 0; ; attempt++) {
      const members = this.client.members(groupId);
      const extra = [...new Set(members.filter((id) => id !== this.uid && !wanted.has(id)))];
      if (extra.length === 0) return attempt > 0;
      const remaining = [...new Set(members.filter((id) => id !== this.uid && !extra.includes(id)))];
      if (remaining.length === 0) {
        // nobody else stays: there is no one to order the commit for, so it is taken at once
        this.removeMembers(groupId, extra);
        return true;
      }
      const commit = this.client.stageRemoveMembers(groupId, extra);
      const sent = await this.sendStaged(
        channelId,
        groupId,
        remaining.map((id) => ({ recipientId: id, kind: 'commit', data: commit })),
      );
      if (sent) return true;
      if (attempt >= COMMIT_RETRIES) throw new Error('the group kept moving on; removing members is left for later');
    }
  }

  /** Applies the Welcomes and commits waiting on the server; returns how many were applied. */
  processInbox(): Promise<number> {
    return this.run(() => this.applyInbox());
  }

  private async applyInbox(): Promise<number> {
    const entries = await this.api.fetchMlsInbox();
    let applied = 0;
    for (const entry of entries) {
      try {
        if (entry.kind === 'welcome') {
          const channelId = fromUtf8(this.join(entry.data));
          this.markGroup(channelId);
          applied++;
        } else if (entry.kind === 'commit') {
          this.processCommit(utf8(entry.channel_id), entry.data);
          applied++;
        }
      } catch (e) {
        // A commit of an epoch this device has passed (delivered again, or one of a group since
        // founded anew) or of a group it does not hold is expected and changes nothing.
        const code = engineErrorCode(e);
        if (entry.kind === 'commit' && (code === 'wrong-epoch' || code === 'unknown-group')) continue;
        this.warn('MLS inbox', entry.kind, errorText(e));
      }
    }
    return applied;
  }

  // ---- message text

  /** Encrypts chat text for the channel's group; raises the engine's error (e.g. "unknown group"). */
  encryptMessage(channelId: string, text: string): Uint8Array {
    const ciphertext = this.client.encrypt(utf8(channelId), utf8(text));
    this.saveNow();
    // The sender can never decrypt its own message: the cache is how it reads the echo.
    this.cacheText(bytesToBase64(ciphertext), text);
    return ciphertext;
  }

  /** The text of a ciphertext, from the cache when known; LOCKED_PLACEHOLDER when it cannot be read yet. */
  decryptMessage(channelId: string, ciphertext: Uint8Array): string {
    const key = bytesToBase64(ciphertext);
    const cached = this.ptCache.get(key);
    if (cached !== undefined) return cached;
    let text: string;
    try {
      text = fromUtf8(this.decrypt(utf8(channelId), ciphertext));
    } catch {
      return LOCKED_PLACEHOLDER;
    }
    this.cacheText(key, text);
    return text;
  }

  // ---- backup

  /** Stores the whole state, wrapped under the passphrase, on the server. */
  backupState(passphrase: string): Promise<void> {
    return this.run(async () => {
      const payload: BackupPayload = {
        mls: bytesToBase64(this.client.export()),
        founders: [...this.founders],
        groups: [...this.groupIds],
        pt: Object.fromEntries(this.ptCache),
      };
      const blob = await sealBackup(passphrase, utf8(JSON.stringify(payload)));
      await this.api.storeMlsBackup(blob);
    });
  }

  /** Replaces this device's state with the server's backup; the current state stays on any failure. */
  restoreState(passphrase: string): Promise<true> {
    return this.run(async () => {
      const blob = await this.api.fetchMlsBackup();
      if (!blob) throw new Error(NO_BACKUP);
      const payload = parsePayload(await openBackup(passphrase, blob));
      let mls: Uint8Array;
      try {
        mls = base64ToBytes(payload.mls);
      } catch {
        throw new Error(BAD_BACKUP);
      }
      const client = this.engine.MlsClient.importState(mls);
      const previous = this.client;
      this.client = client;
      previous.free();

      this.founders.clear();
      for (const id of payload.founders ?? []) this.founders.add(id);
      this.groupIds.clear();
      for (const id of payload.groups ?? client.groupIds()) this.groupIds.add(id);
      this.ptCache.clear();
      for (const [k, v] of Object.entries(payload.pt ?? {})) this.ptCache.set(k, v);
      this.ptPending.length = 0;

      // The restored client counts as wholly changed: every group of the backup is written as a
      // record, then the records of groups the backup does not hold are dropped.
      this.unsavedGroups.clear();
      this.unsavedBase = null;
      const kept = this.saveNow();
      const dropped = [...this.storedGroups].filter((id) => !kept.has(id));
      for (const id of dropped) {
        this.store.remove(groupStateKey(this.uid, id));
        this.storedGroups.delete(id);
      }
      if (dropped.length > 0) this.store.set(groupIndexKey(this.uid), JSON.stringify([...this.storedGroups]));
      this.store.set(foundersKey(this.uid), JSON.stringify([...this.founders]));
      this.store.set(groupsKey(this.uid), JSON.stringify([...this.groupIds]));
      this.plaintexts.replace(this.ptCache);
      return true as const;
    });
  }

  /** Releases the engine client; the manager must not be used afterwards. */
  free(): void {
    this.flushLate();
    globalThis.removeEventListener?.('pagehide', this.onHide);
    globalThis.removeEventListener?.('visibilitychange', this.onHide);
    this.client.free();
  }
}

// ---- the current manager and display decryption

let current: GroupKeyManager | null = null;

export function currentKeyManager(): GroupKeyManager | null {
  return current;
}

export function setCurrentKeyManager(manager: GroupKeyManager | null): void {
  current = manager;
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** The readable text of an encrypted message, or LOCKED_PLACEHOLDER; never raises. */
export function decryptForDisplay(channelId: string, ciphertext: string): string {
  const manager = current;
  if (!manager) return LOCKED_PLACEHOLDER;
  if (!BASE64.test(ciphertext)) return LOCKED_PLACEHOLDER;
  let bytes: Uint8Array;
  try {
    bytes = base64ToBytes(ciphertext);
  } catch {
    return LOCKED_PLACEHOLDER;
  }
  return manager.decryptMessage(channelId, bytes);
}
