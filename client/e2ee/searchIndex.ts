// Search over the text of encrypted channels, on this device only. The server never sees that
// text, so the words are looked up here: a word index built in the page from the plaintext cache.
// What is stored is one record per message (its id, channel, server, author, time and the
// ciphertext whose text the cache holds), never the text itself: the text stays in the cache,
// sealed where the cache is, and the word index is rebuilt in memory when the page starts.
//
// Matching follows the server's search: every word of the query must be found, letter case and
// accents do not matter, and a word is matched at the start of the message's words ("drag" finds
// "dragon"; "agon" does not). Words are runs of letters and digits, so languages that separate
// words with spaces (and Korean, whose particles attach to the word: "서버" finds "서버에서") work
// as they are; Chinese and Japanese, written without spaces, count every character as a word, so
// a query finds the characters in that order.
import { openTextDb } from './plaintextStore';

/** What is kept of one message of an encrypted channel. */
export interface IndexedMessage {
  id: string;
  channelId: string;
  serverId: string;
  authorId: string;
  authorName: string;
  /** ISO time, as the server gave it */
  createdAt: string;
  /** the base64 ciphertext whose text the plaintext cache holds */
  ct: string;
}

export interface LocalHit extends IndexedMessage {
  body: string;
}

/** At most this many words of a query are looked up; a longer query finds what its first ones find. */
export const MAX_QUERY_WORDS = 16;

// Ideographs and kana: each is a word of its own (no spaces to tell words apart).
const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/gu;
const HAS_CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u;
const WORD = /[\p{L}\p{N}]+/gu;
const MARKS = /\p{M}+/gu;
const ASCII = /^[\x00-\x7f]*$/;

/** Lower case without accents or width forms: "Ärger" and "ärger", "Ｔｅａ" and "tea" fold alike. */
export function foldText(text: string): string {
  const lower = text.toLowerCase();
  if (ASCII.test(lower)) return lower;
  // Decomposed, the accents are marks of their own and drop out; composing again keeps Hangul
  // syllables whole (they decompose into letters, not marks).
  return lower.normalize('NFKD').replace(MARKS, '').normalize('NFC').replace(/ß/g, 'ss');
}

/** The folded words of a text, in order. */
export function tokenize(text: string): string[] {
  const folded = foldText(text);
  return (HAS_CJK.test(folded) ? folded.replace(CJK, ' $& ') : folded).match(WORD) ?? [];
}

/** The query's words, each the tokens it folds to (several for "x&y" or for Chinese text). */
function queryWords(query: string): string[][] {
  const words = query
    .split(/\s+/)
    .map(tokenize)
    .filter((w) => w.length > 0);
  return words.slice(0, MAX_QUERY_WORDS);
}

/**
 * Whether `tokens` hold the query word: its tokens in a row, all but the last whole, the last at
 * the start of a message word.
 */
function holds(tokens: readonly string[], word: readonly string[]): boolean {
  const last = word.length - 1;
  outer: for (let j = 0; j + last < tokens.length; j++) {
    for (let i = 0; i < last; i++) if (tokens[j + i] !== word[i]) continue outer;
    if (tokens[j + last].startsWith(word[last])) return true;
  }
  return false;
}

/** Where the index records are kept. */
export interface SearchRecordStore {
  load(): Promise<IndexedMessage[]>;
  /** writes records (null removes the one with that id) */
  write(changes: ReadonlyMap<string, IndexedMessage | null>): void;
  /** removes every record of the user */
  clear(): void;
  /** resolves once everything written so far has reached storage */
  settled(): Promise<void>;
}

/** Records in memory only (a page without IndexedDB, and tests). */
export class MemoryRecordStore implements SearchRecordStore {
  readonly records = new Map<string, IndexedMessage>();
  async load(): Promise<IndexedMessage[]> {
    return [...this.records.values()];
  }
  write(changes: ReadonlyMap<string, IndexedMessage | null>): void {
    for (const [id, rec] of changes) {
      if (rec) this.records.set(id, { ...rec });
      else this.records.delete(id);
    }
  }
  clear(): void {
    this.records.clear();
  }
  settled(): Promise<void> {
    return Promise.resolve();
  }
}

const RECORDS = 'ix';

function isRecord(v: unknown): v is IndexedMessage {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  return ['id', 'channelId', 'serverId', 'authorId', 'authorName', 'createdAt', 'ct'].every((k) => typeof r[k] === 'string');
}

/** One record per message in the plaintext cache's database, under `uid` + "\n" + message id. */
export class IndexedDbRecordStore implements SearchRecordStore {
  private writes: Promise<void> = Promise.resolve();
  constructor(
    private readonly db: IDBDatabase,
    private readonly uid: string,
    private readonly warn: (text: string, ...details: unknown[]) => void = () => {},
  ) {}

  private range(): IDBKeyRange {
    return IDBKeyRange.bound(this.uid + '\n', this.uid + '\n\uffff');
  }

  load(): Promise<IndexedMessage[]> {
    return new Promise((resolve, reject) => {
      const r = this.db.transaction(RECORDS, 'readonly').objectStore(RECORDS).getAll(this.range());
      r.onsuccess = () => resolve((r.result as unknown[]).filter(isRecord));
      r.onerror = () => reject(r.error);
    });
  }

  private enqueue(step: (os: IDBObjectStore) => void): void {
    this.writes = this.writes
      .then(
        () =>
          new Promise<void>((resolve, reject) => {
            const tx = this.db.transaction(RECORDS, 'readwrite');
            step(tx.objectStore(RECORDS));
            tx.oncomplete = () => resolve();
            tx.onerror = () => reject(tx.error);
            tx.onabort = () => reject(tx.error ?? new Error('transaction aborted'));
          }),
      )
      .catch((e) => this.warn('search index write failed', e));
  }

  write(changes: ReadonlyMap<string, IndexedMessage | null>): void {
    const list = [...changes];
    this.enqueue((os) => {
      for (const [id, rec] of list) {
        if (rec) os.put(rec, this.uid + '\n' + id);
        else os.delete(this.uid + '\n' + id);
      }
    });
  }

  clear(): void {
    this.enqueue((os) => os.delete(this.range()));
  }

  settled(): Promise<void> {
    return this.writes;
  }
}

/** The record store for `uid`: the plaintext cache's database where the page has one, else memory. */
export async function openRecordStore(
  uid: string,
  warn?: (text: string, ...details: unknown[]) => void,
): Promise<SearchRecordStore> {
  const factory = (globalThis as { indexedDB?: IDBFactory }).indexedDB;
  if (!factory) return new MemoryRecordStore();
  try {
    return new IndexedDbRecordStore(await openTextDb(factory), uid, warn);
  } catch (e) {
    // the local store is left to the engine state: the index is rebuilt as channels are read
    warn?.('search index: IndexedDB unavailable, kept in memory', e);
    return new MemoryRecordStore();
  }
}

interface Doc {
  rec: IndexedMessage;
  text: string;
  tokens: string[];
  time: number;
}

export interface SearchOptions {
  /** the channels whose messages may match: those of the active server the user can read now */
  channels: ReadonlySet<string>;
  limit?: number;
}

/** The word index over the cached texts of encrypted channels. */
export class LocalSearchIndex {
  private readonly docs = new Map<string, Doc>();
  // word -> ids of the messages holding it
  private readonly postings = new Map<string, Set<string>>();
  private readonly pending = new Map<string, IndexedMessage | null>();
  private flushQueued = false;

  private constructor(private readonly store: SearchRecordStore) {}

  /**
   * The index of the stored records whose text `textOf` (the plaintext cache) still holds; a
   * store that cannot be read starts empty.
   */
  static async open(store: SearchRecordStore, textOf: (ct: string) => string | undefined): Promise<LocalSearchIndex> {
    const index = new LocalSearchIndex(store);
    let records: IndexedMessage[] = [];
    try {
      records = await store.load();
    } catch {
      // an unreadable store: the index fills again as channels are read
    }
    for (const rec of records) {
      const text = textOf(rec.ct);
      if (text !== undefined) index.put(rec, text);
    }
    return index;
  }

  get size(): number {
    return this.docs.size;
  }

  /** The record of a message, if indexed. */
  record(id: string): IndexedMessage | undefined {
    return this.docs.get(id)?.rec;
  }

  /** Indexes a message's readable text; a message indexed before (an edit) is replaced. */
  upsert(rec: IndexedMessage, text: string): void {
    const old = this.docs.get(rec.id);
    if (old && old.text === text && sameRecord(old.rec, rec)) return;
    this.put({ ...rec }, text);
    this.persist(rec.id, this.docs.get(rec.id)!.rec);
  }

  /** Forgets a message (deleted, or its new text cannot be read). */
  remove(id: string): void {
    if (!this.unput(id)) return;
    this.persist(id, null);
  }

  /** Forgets the messages of `serverId` outside `channelIds` (channels gone or no longer visible). */
  keepChannels(serverId: string, channelIds: ReadonlySet<string>): void {
    for (const [id, d] of [...this.docs]) {
      if (d.rec.serverId === serverId && !channelIds.has(d.rec.channelId)) this.remove(id);
    }
  }

  /** Forgets the messages of servers not in `serverIds` (left, kicked, banned, deleted). */
  keepServers(serverIds: ReadonlySet<string>): void {
    for (const [id, d] of [...this.docs]) if (!serverIds.has(d.rec.serverId)) this.remove(id);
  }

  /** Forgets everything, stored records included (signing out). */
  clear(): void {
    this.docs.clear();
    this.postings.clear();
    this.pending.clear();
    this.store.clear();
  }

  /** Resolves once every change so far has reached storage. */
  async settled(): Promise<void> {
    this.flush();
    await this.store.settled();
  }

  /** The messages of `channels` holding every word of `query`, newest first. */
  search(query: string, options: SearchOptions): LocalHit[] {
    const words = queryWords(query);
    if (words.length === 0 || options.channels.size === 0) return [];
    // The first word's candidates come from the index; the other words are checked on each
    // candidate's own words, which are few.
    const first = words[0];
    const lead = first[0];
    const exact = first.length > 1;
    const candidates = new Set<string>();
    for (const [word, ids] of this.postings) {
      if (exact ? word !== lead : !word.startsWith(lead)) continue;
      for (const id of ids) candidates.add(id);
    }
    const hits: Doc[] = [];
    for (const id of candidates) {
      const d = this.docs.get(id);
      if (!d || !options.channels.has(d.rec.channelId)) continue;
      if (words.every((w) => holds(d.tokens, w))) hits.push(d);
    }
    hits.sort((a, b) => b.time - a.time || (a.rec.id < b.rec.id ? 1 : a.rec.id > b.rec.id ? -1 : 0));
    return hits.slice(0, options.limit ?? 50).map((d) => ({ ...d.rec, body: d.text }));
  }

  private put(rec: IndexedMessage, text: string): void {
    this.unput(rec.id);
    const tokens = tokenize(text);
    const parsed = Date.parse(rec.createdAt);
    this.docs.set(rec.id, { rec, text, tokens, time: Number.isNaN(parsed) ? 0 : parsed });
    for (const t of new Set(tokens)) {
      let ids = this.postings.get(t);
      if (!ids) this.postings.set(t, (ids = new Set()));
      ids.add(rec.id);
    }
  }

  private unput(id: string): boolean {
    const d = this.docs.get(id);
    if (!d) return false;
    this.docs.delete(id);
    for (const t of new Set(d.tokens)) {
      const ids = this.postings.get(t);
      if (!ids) continue;
      ids.delete(id);
      if (ids.size === 0) this.postings.delete(t);
    }
    return true;
  }

  // Writes wait for the end of the turn: a history page of fifty messages is one write.
  private persist(id: string, rec: IndexedMessage | null): void {
    this.pending.set(id, rec);
    if (this.flushQueued) return;
    this.flushQueued = true;
    queueMicrotask(() => this.flush());
  }

  private flush(): void {
    this.flushQueued = false;
    if (this.pending.size === 0) return;
    const changes = new Map(this.pending);
    this.pending.clear();
    try {
      this.store.write(changes);
    } catch {
      // the index still answers from memory for this page
    }
  }
}

function sameRecord(a: IndexedMessage, b: IndexedMessage): boolean {
  return (
    a.ct === b.ct &&
    a.channelId === b.channelId &&
    a.serverId === b.serverId &&
    a.authorId === b.authorId &&
    a.authorName === b.authorName &&
    a.createdAt === b.createdAt
  );
}
