// What the key manager needs of the MLS engine module (tarnholm_mls), and the one shared load of
// that module per page. The manager is written against these types only, so the engine can be the
// WebAssembly build in the page or under Node.

// The record shapes are the wrapper's own; a type-only import keeps the module itself lazy.
import type { GroupRecord, MlsErrorCode, StateChanges } from './mls/ts/mls';
export type { GroupRecord, MlsErrorCode, StateChanges };

/** The engine's code of a failure (an MlsError's `code`); null for a failure of anything else. */
export function engineErrorCode(e: unknown): MlsErrorCode | null {
  if (typeof e !== 'object' || e === null || (e as { name?: unknown }).name !== 'MlsError') return null;
  const code = (e as { code?: unknown }).code;
  return typeof code === 'string' ? (code as MlsErrorCode) : null;
}

/** The result of adding members: one commit for the existing members, one Welcome for the new. */
export interface AddOutput {
  readonly commit: Uint8Array;
  readonly welcome: Uint8Array;
  free(): void;
}


/**
 * One MLS client for one identity; every call is synchronous and raises an Error on failure (an
 * MlsError with a code, see engineErrorCode).
 */
export interface MlsClient {
  keyPackage(): Uint8Array;
  createGroup(groupId: Uint8Array): void;
  addMember(groupId: Uint8Array, keyPackage: Uint8Array): AddOutput;
  /** `packed`: the key packages, each preceded by its length as a 32-bit big-endian integer */
  addMembers(groupId: Uint8Array, packed: Uint8Array): AddOutput;
  removeMembers(groupId: Uint8Array, identities: string[]): Uint8Array;
  /** addMembers, with the commit staged: the group keeps its epoch until mergePendingCommit */
  stageAddMembers(groupId: Uint8Array, packed: Uint8Array): AddOutput;
  /** removeMembers, with the commit staged likewise */
  stageRemoveMembers(groupId: Uint8Array, identities: string[]): Uint8Array;
  /** the staged commit becomes the group's state (the server took it) */
  mergePendingCommit(groupId: Uint8Array): void;
  /** the staged commit is dropped (the server refused it) */
  clearPendingCommit(groupId: Uint8Array): void;
  epoch(groupId: Uint8Array): number;
  /** joins from a Welcome; returns the group id */
  join(welcome: Uint8Array): Uint8Array;
  processCommit(groupId: Uint8Array, message: Uint8Array): void;
  encrypt(groupId: Uint8Array, plaintext: Uint8Array): Uint8Array;
  decrypt(groupId: Uint8Array, message: Uint8Array): Uint8Array;
  /** identities of the current members in leaf order, the caller's own included */
  members(groupId: Uint8Array): string[];
  groupIds(): string[];
  /** the whole state in one blob (backups) */
  export(): Uint8Array;
  /**
   * The records changed since the last call: the base (identity and key packages) when it changed,
   * and each changed group. A fresh client, or one imported from a whole blob, is wholly changed.
   */
  exportChanges(): StateChanges;
  free(): void;
}

/** The module's class: a constructor for a fresh identity and the static state import. */
export interface MlsClientClass {
  new (identity: string): MlsClient;
  importState(blob: Uint8Array): MlsClient;
  /** a client from a base record (or a whole blob) and its groups' records, counted as unchanged */
  importRecords(base: Uint8Array, groups: GroupRecord[]): MlsClient;
}

/** A loaded engine module. */
export interface MlsEngine {
  MlsClient: MlsClientClass;
}

export type EngineLoader = () => Promise<MlsEngine>;

/** The page's own copy: the WebAssembly build next to its wrapper, fetched on first use. */
const bundledEngine: EngineLoader = async () => {
  const mls = await import('./mls/ts/mls');
  await mls.loadMls();
  return { MlsClient: mls.MlsClient };
};

let loader: EngineLoader = bundledEngine;
let shared: Promise<MlsEngine> | null = null;

/**
 * Chooses how the engine module is loaded (the page bundle registers the WebAssembly build; tests
 * under Node register the same build with its bytes read from disk). A load that already
 * succeeded is kept; a failed one is forgotten so the next manager tries again.
 */
export function setEngineLoader(next: EngineLoader): void {
  loader = next;
  shared = null;
}

/** The engine module, loaded at most once per page however many managers are made. */
export function loadEngine(): Promise<MlsEngine> {
  if (!shared) {
    const attempt = Promise.resolve().then(() => loader());
    shared = attempt;
    attempt.catch(() => {
      if (shared === attempt) shared = null;
    });
  }
  return shared;
}
