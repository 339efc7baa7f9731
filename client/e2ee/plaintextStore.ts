// Where the plaintext cache lives. Every text this device ever decrypted or sent is kept: MLS
// deletes a message key once used, so a text lost here is locked for good. The origin's local
// storage (a few megabytes shared with the engine state) is too small for a busy account, so in a
// page with IndexedDB the cache goes there, one record per text, written incrementally; the old
// single local-store entry is moved over once and then removed. Without IndexedDB (Node, or a
// context that refuses it) the cache stays in that entry, in its old format.
import { BRIDGE_MARKER, type KeyValueStore } from '../core';
import { textMap } from './backup';

export const plaintextKey = (uid: string) => 'tmh_mls_pt_' + uid;

export interface PlaintextStore {
  /** true when the texts share the engine state's store (and its quota) */
  readonly sharesStateStore: boolean;
  /** every cached text of the user (moving the old local-store entry over the first time) */
  load(): Promise<Map<string, string>>;
  /** writes new texts; `all` is the whole cache, for stores that can only write it whole */
  add(entries: ReadonlyArray<readonly [string, string]>, all: ReadonlyMap<string, string>): void;
  /** replaces the whole cache (a key restore) */
  replace(all: ReadonlyMap<string, string>): void;
  /** resolves once everything written so far has reached storage */
  settled(): Promise<void>;
}

function readEntry(store: KeyValueStore, uid: string): Map<string, string> | null {
  const text = store.get(plaintextKey(uid));
  if (text === null) return null;
  try {
    return new Map(Object.entries(textMap(JSON.parse(text)) ?? {}));
  } catch {
    return new Map();
  }
}

/** The cache as one JSON object in the local store (the old place, and the fallback). */
export class KeyValuePlaintextStore implements PlaintextStore {
  readonly sharesStateStore = true;
  constructor(
    private readonly store: KeyValueStore,
    private readonly uid: string,
  ) {}

  async load(): Promise<Map<string, string>> {
    return readEntry(this.store, this.uid) ?? new Map();
  }

  add(_entries: ReadonlyArray<readonly [string, string]>, all: ReadonlyMap<string, string>): void {
    this.replace(all);
  }

  replace(all: ReadonlyMap<string, string>): void {
    try {
      this.store.set(plaintextKey(this.uid), JSON.stringify(Object.fromEntries(all)));
    } catch {
      // a full store keeps the texts in memory for this page; the engine state was written first
    }
  }

  settled(): Promise<void> {
    return Promise.resolve();
  }
}

interface Sealing {
  seal(plain: string): string;
  unseal(sealed: string): string | null;
}

/**
 * Inside the desktop host the texts are sealed with the user's key like every protected entry;
 * null there when sealing is unavailable (nothing is then written in the clear). Outside the
 * host: no sealing.
 */
function hostSealing(): Sealing | null | 'none' {
  const bridge = (globalThis as Record<string, unknown>)[BRIDGE_MARKER] as Partial<Sealing> | undefined;
  if (bridge == null) return 'none';
  return typeof bridge.seal === 'function' && typeof bridge.unseal === 'function' ? (bridge as Sealing) : null;
}

const DB_NAME = 'tmh_mls';
const TEXTS = 'pt';

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('transaction aborted'));
  });
}

// Version 2 added the records of the local search index (see searchIndex.ts).
const DB_VERSION = 2;
const SEARCH_RECORDS = 'ix';

export function openTextDb(factory: IDBFactory = indexedDB): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const r = factory.open(DB_NAME, DB_VERSION);
    r.onupgradeneeded = () => {
      if (!r.result.objectStoreNames.contains(TEXTS)) r.result.createObjectStore(TEXTS);
      if (!r.result.objectStoreNames.contains(SEARCH_RECORDS)) r.result.createObjectStore(SEARCH_RECORDS);
    };
    r.onsuccess = () => {
      // a page of a newer bundle upgrading the database is not held up by this one
      r.result.onversionchange = () => r.result.close();
      resolve(r.result);
    };
    r.onerror = () => reject(r.error);
    r.onblocked = () => reject(new Error('the plaintext database is blocked by another page'));
  });
}

/** One record per text under the key `uid` + "\n" + base64 ciphertext. */
export class IndexedDbPlaintextStore implements PlaintextStore {
  readonly sharesStateStore = false;
  private writes: Promise<void> = Promise.resolve();

  constructor(
    private readonly db: IDBDatabase,
    private readonly legacy: KeyValueStore,
    private readonly uid: string,
    private readonly warn: (text: string, ...details: unknown[]) => void = () => {},
  ) {}

  private key(ct: string): string {
    return this.uid + '\n' + ct;
  }

  async load(): Promise<Map<string, string>> {
    const sealing = hostSealing();
    const tx = this.db.transaction(TEXTS, 'readonly');
    const range = IDBKeyRange.bound(this.uid + '\n', this.uid + '\n\uffff');
    const [keys, values] = await Promise.all([
      request(tx.objectStore(TEXTS).getAllKeys(range)),
      request(tx.objectStore(TEXTS).getAll(range)),
    ]);
    const cache = new Map<string, string>();
    const cut = this.uid.length + 1;
    keys.forEach((k, i) => {
      const raw = values[i];
      if (typeof raw !== 'string') return;
      let text: string | null = raw;
      if (sealing === null) text = null;
      else if (sealing !== 'none') {
        try {
          text = sealing.unseal(raw);
        } catch {
          text = null;
        }
      }
      if (text !== null) cache.set(String(k).slice(cut), text);
    });
    // The old entry moves over once; it is removed only after its texts are stored here.
    const old = readEntry(this.legacy, this.uid);
    if (old) {
      const missing = [...old].filter(([k]) => !cache.has(k));
      for (const [k, v] of missing) cache.set(k, v);
      try {
        await this.write(missing, false);
        this.legacy.remove(plaintextKey(this.uid));
      } catch (e) {
        this.warn('plaintext cache: the old entry stays until it can be moved', e);
      }
    }
    return cache;
  }

  private write(entries: ReadonlyArray<readonly [string, string]>, clear: boolean): Promise<void> {
    const sealing = hostSealing();
    // never written in the clear inside the host: the texts stay in memory for this page
    if (sealing === null) return Promise.reject(new Error('the host offers no sealing'));
    const tx = this.db.transaction(TEXTS, 'readwrite');
    const os = tx.objectStore(TEXTS);
    if (clear) os.delete(IDBKeyRange.bound(this.uid + '\n', this.uid + '\n\uffff'));
    for (const [k, v] of entries) os.put(sealing === 'none' ? v : sealing.seal(v), this.key(k));
    return done(tx);
  }

  private enqueue(entries: ReadonlyArray<readonly [string, string]>, clear: boolean): void {
    this.writes = this.writes
      .then(() => this.write(entries, clear))
      .catch((e) => this.warn('plaintext cache write failed', e));
  }

  add(entries: ReadonlyArray<readonly [string, string]>): void {
    if (entries.length > 0) this.enqueue(entries, false);
  }

  replace(all: ReadonlyMap<string, string>): void {
    this.enqueue([...all], true);
  }

  settled(): Promise<void> {
    return this.writes;
  }
}

/**
 * The store for `uid`: IndexedDB where the page has it, else the local-store entry. A database
 * that will not open falls back too, so the texts are still kept where they can be.
 */
export async function openPlaintextStore(
  store: KeyValueStore,
  uid: string,
  warn?: (text: string, ...details: unknown[]) => void,
): Promise<PlaintextStore> {
  const factory = (globalThis as { indexedDB?: IDBFactory }).indexedDB;
  if (!factory) return new KeyValuePlaintextStore(store, uid);
  try {
    return new IndexedDbPlaintextStore(await openTextDb(factory), store, uid, warn);
  } catch (e) {
    warn?.('plaintext cache: IndexedDB unavailable, using the local store', e);
    return new KeyValuePlaintextStore(store, uid);
  }
}
