// TypeScript face of the MLS engine's WebAssembly module. The module is loaded once per page;
// byte arrays are copied in and out of its memory, and failures surface as MlsError objects
// carrying the engine's error code and text.
import { gcm } from '@noble/ciphers/aes.js';
import sodium from 'libsodium-wrappers-sumo';

type Ptr = number;

interface MlsModule {
  HEAPU8: Uint8Array;
  _mls_alloc(n: number): Ptr;
  _mls_dealloc(p: Ptr): void;
  _mls_result_ptr(): Ptr;
  _mls_result_len(): number;
  _mls_new(id: Ptr, n: number): number;
  _mls_import(blob: Ptr, n: number): number;
  _mls_import_records(base: Ptr, bn: number, groups: Ptr, gn: number): number;
  _mls_free(h: number): void;
  _mls_key_package(h: number): number;
  _mls_create_group(h: number, g: Ptr, gn: number): number;
  _mls_add_member(h: number, g: Ptr, gn: number, kp: Ptr, kn: number): number;
  _mls_add_members(h: number, g: Ptr, gn: number, p: Ptr, pn: number): number;
  _mls_remove_members(h: number, g: Ptr, gn: number, p: Ptr, pn: number): number;
  _mls_stage_add_members(h: number, g: Ptr, gn: number, p: Ptr, pn: number): number;
  _mls_stage_remove_members(h: number, g: Ptr, gn: number, p: Ptr, pn: number): number;
  _mls_merge_pending_commit(h: number, g: Ptr, gn: number): number;
  _mls_clear_pending_commit(h: number, g: Ptr, gn: number): number;
  _mls_epoch(h: number, g: Ptr, gn: number): number;
  _mls_join(h: number, w: Ptr, wn: number): number;
  _mls_process_commit(h: number, g: Ptr, gn: number, m: Ptr, mn: number): number;
  _mls_encrypt(h: number, g: Ptr, gn: number, m: Ptr, mn: number): number;
  _mls_decrypt(h: number, g: Ptr, gn: number, m: Ptr, mn: number): number;
  _mls_members(h: number, g: Ptr, gn: number): number;
  _mls_group_ids(h: number): number;
  _mls_export(h: number): number;
  _mls_export_changes(h: number): number;
}

export type MlsModuleFactory = (options: Record<string, unknown>) => Promise<unknown>;

export interface LoadOptions {
  /** The module's wasm bytes; fetched by XHR from the bundle when absent. */
  wasmBinary?: Uint8Array;
  /** The emscripten factory (the glue's default export); imported from the bundle when absent. */
  factory?: MlsModuleFactory;
}

// Synchronous primitives the module imports (exported for test drivers). Ed25519, X25519, SHA-256
// and HMAC come from libsodium's WebAssembly build (audited, and far faster than pure JavaScript:
// signature checks dominate joins and decryption); AES-128-GCM, which libsodium only offers where
// the CPU has AES instructions, comes from @noble/ciphers. None of them throws: failures are
// reported as null or false, which the C++ side turns into protocol errors. libsodium must be
// ready (loadMls waits for it) before any of them is called.
function hmacSha256(key: Uint8Array, data: Uint8Array): Uint8Array {
  // Nearly every key is a 32-byte secret, which the one-shot form takes in one crossing into the
  // module; the streaming form takes keys of any length, as HKDF's salts need.
  if (key.length === sodium.crypto_auth_hmacsha256_KEYBYTES) return sodium.crypto_auth_hmacsha256(data, key);
  const state = sodium.crypto_auth_hmacsha256_init(key);
  sodium.crypto_auth_hmacsha256_update(state, data);
  return sodium.crypto_auth_hmacsha256_final(state);
}

// A client signs with one key almost always; expanding its seed costs as much as half a signature,
// so the last expansion is kept (it holds nothing the module's own memory does not hold already).
let signingSeed: Uint8Array | null = null;
let signingKey: Uint8Array | null = null;
function signingKeyOf(seed: Uint8Array): Uint8Array {
  if (!signingSeed || !signingKey || !sameBytes(signingSeed, seed)) {
    signingKey = sodium.crypto_sign_seed_keypair(seed).privateKey;
    signingSeed = seed.slice();
  }
  return signingKey;
}
function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

export const mlsCrypto = {
  random(n: number): Uint8Array {
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i += 65536) globalThis.crypto.getRandomValues(out.subarray(i, Math.min(n, i + 65536)));
    return out;
  },
  sha256: (d: Uint8Array) => sodium.crypto_hash_sha256(d),
  hmacSha256,
  /** HKDF-Expand (RFC 5869) over libsodium's HMAC-SHA-256: T(i) = HMAC(prk, T(i-1) | info | i). */
  hkdfExpand(prk: Uint8Array, info: Uint8Array, n: number): Uint8Array {
    const out = new Uint8Array(n);
    // T(i-1) | info | i, rebuilt per block in one buffer so each block is one HMAC call
    const input = new Uint8Array(32 + info.length + 1);
    input.set(info, 32);
    let previous = 0;
    for (let at = 0, i = 1; at < n; i++) {
      input[32 + info.length] = i;
      const block = hmacSha256(prk, input.subarray(32 - previous));
      input.set(block, 0);
      previous = 32;
      out.set(block.subarray(0, Math.min(32, n - at)), at);
      at += 32;
    }
    return out;
  },
  gcmSeal: (k: Uint8Array, n: Uint8Array, aad: Uint8Array, pt: Uint8Array) => gcm(k, n, aad).encrypt(pt),
  gcmOpen(k: Uint8Array, n: Uint8Array, aad: Uint8Array, ct: Uint8Array): Uint8Array | null {
    try {
      return gcm(k, n, aad).decrypt(ct);
    } catch {
      return null;
    }
  },
  x25519Public: (priv: Uint8Array) => sodium.crypto_scalarmult_base(priv),
  x25519(priv: Uint8Array, pub: Uint8Array): Uint8Array | null {
    try {
      // libsodium refuses an all-zero shared secret (a low-order public key) by throwing
      return sodium.crypto_scalarmult(priv, pub);
    } catch {
      return null;
    }
  },
  ed25519Public: (seed: Uint8Array) => sodium.crypto_sign_seed_keypair(seed).publicKey,
  ed25519Sign: (seed: Uint8Array, msg: Uint8Array) => sodium.crypto_sign_detached(msg, signingKeyOf(seed)),
  ed25519Verify(pub: Uint8Array, msg: Uint8Array, sig: Uint8Array): boolean {
    try {
      return sodium.crypto_sign_verify_detached(sig, msg, pub);
    } catch {
      return false;
    }
  },
};

/** libsodium's own load (its WebAssembly), once per page, before the engine that calls it. */
export function cryptoReady(): Promise<void> {
  return sodium.ready;
}

let loading: Promise<MlsModule> | null = null;
let mod: MlsModule | null = null;

// The desktop host's web engine cannot fetch() from its private scheme, so bytes come by XHR.
function xhrBytes(url: string): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', url, true);
    xhr.responseType = 'arraybuffer';
    xhr.onload = () => {
      if (xhr.status === 200 || (xhr.status === 0 && xhr.response)) resolve(new Uint8Array(xhr.response as ArrayBuffer));
      else reject(new Error(`could not load the MLS module (HTTP ${xhr.status})`));
    };
    xhr.onerror = () => reject(new Error('could not load the MLS module'));
    xhr.send();
  });
}

/** Loads the module; later calls return the same promise, so it loads once per page. */
export function loadMls(options: LoadOptions = {}): Promise<void> {
  if (!loading) {
    loading = (async () => {
      const wasmBinary = options.wasmBinary ?? (await xhrBytes(new URL('../dist/tarnholm_mls.wasm', import.meta.url).href));
      let factory = options.factory;
      if (!factory) {
        const glue = new URL('../dist/tarnholm_mls.js', import.meta.url).href;
        factory = ((await import(/* @vite-ignore */ glue)) as { default: MlsModuleFactory }).default;
      }
      await sodium.ready;
      const m = (await factory({ wasmBinary, mlsCrypto })) as MlsModule;
      mod = m;
      return m;
    })();
    loading.catch(() => {
      loading = null;
    });
  }
  return loading.then(() => undefined);
}

function module(): MlsModule {
  if (!mod) throw new Error('MLS module not loaded');
  return mod;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** What kind of failure an engine call had; the engine's ErrorCode numbers, by name. */
export type MlsErrorCode =
  | 'internal'
  | 'malformed'
  | 'invalid'
  | 'wrong-epoch'
  | 'wrong-group'
  | 'bad-signature'
  | 'bad-tag'
  | 'not-member'
  | 'unknown-group'
  | 'no-key-package'
  | 'unsupported'
  | 'no-pending';

const ERROR_CODES: readonly MlsErrorCode[] = [
  'internal',
  'malformed',
  'invalid',
  'wrong-epoch',
  'wrong-group',
  'bad-signature',
  'bad-tag',
  'not-member',
  'unknown-group',
  'no-key-package',
  'unsupported',
  'no-pending',
];

/** An engine failure: `code` for deciding what to do, the message for people. */
export class MlsError extends Error {
  readonly code: MlsErrorCode;
  constructor(code: MlsErrorCode, message: string) {
    super(message);
    this.name = 'MlsError';
    this.code = code;
  }
}

/** The code of an engine failure; 'internal' for anything that did not come from the engine. */
export function mlsErrorCode(e: unknown): MlsErrorCode {
  return e instanceof MlsError ? e.code : 'internal';
}

function result(m: MlsModule): Uint8Array {
  const p = m._mls_result_ptr();
  return m.HEAPU8.slice(p, p + m._mls_result_len());
}

// Copies the arguments into module memory, runs fn with (pointer, length) pairs, and returns a
// copy of the result or throws the engine's error text.
function call(fn: (m: MlsModule, ...args: number[]) => number, handle: number | null, ...inputs: Uint8Array[]): Uint8Array {
  const m = module();
  const ptrs: Ptr[] = [];
  try {
    const args: number[] = handle === null ? [] : [handle];
    for (const input of inputs) {
      const p = m._mls_alloc(input.length);
      ptrs.push(p);
      m.HEAPU8.set(input, p);
      args.push(p, input.length);
    }
    const status = fn(m, ...args);
    const out = result(m);
    if (status !== 0) throw new MlsError(ERROR_CODES[status - 1] ?? 'internal', decoder.decode(out));
    return out;
  } finally {
    for (const p of ptrs) m._mls_dealloc(p);
  }
}

function pack(items: Uint8Array[]): Uint8Array {
  const total = items.reduce((n, b) => n + 4 + b.length, 0);
  const out = new Uint8Array(total);
  const view = new DataView(out.buffer);
  let off = 0;
  for (const b of items) {
    view.setUint32(off, b.length);
    out.set(b, off + 4);
    off += 4 + b.length;
  }
  return out;
}

function unpack(b: Uint8Array): Uint8Array[] {
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const out: Uint8Array[] = [];
  for (let off = 0; off < b.length; ) {
    const n = view.getUint32(off);
    out.push(b.slice(off + 4, off + 4 + n));
    off += 4 + n;
  }
  return out;
}

/** One group's stored record: its id and its encoded state. */
export interface GroupRecord {
  id: Uint8Array;
  record: Uint8Array;
}

/** What changed since the last exportChanges: the base record (null when unchanged) and groups. */
export interface StateChanges {
  base: Uint8Array | null;
  groups: GroupRecord[];
}

export class AddOutput {
  commit: Uint8Array;
  welcome: Uint8Array;
  constructor(commit: Uint8Array, welcome: Uint8Array) {
    this.commit = commit;
    this.welcome = welcome;
  }
  free(): void {
    this.commit = new Uint8Array(0);
    this.welcome = new Uint8Array(0);
  }
}

// Set by importState for the one constructor call that adopts an existing module handle.
let adoptHandle: number | null = null;

export class MlsClient {
  #handle: number;

  constructor(identity: string) {
    if (adoptHandle !== null) {
      this.#handle = adoptHandle;
      adoptHandle = null;
      return;
    }
    const out = call((m, p, n) => m._mls_new(p, n), null, encoder.encode(identity));
    this.#handle = new DataView(out.buffer).getUint32(0);
  }

  static importState(blob: Uint8Array): MlsClient {
    const out = call((m, p, n) => m._mls_import(p, n), null, blob);
    adoptHandle = new DataView(out.buffer).getUint32(0);
    return new MlsClient('');
  }

  /** A client from a base record (or a whole exported state) and its groups' records. */
  static importRecords(base: Uint8Array, groups: GroupRecord[]): MlsClient {
    const packed = pack(groups.flatMap((g) => [g.id, g.record]));
    const out = call((m, b, bn, g, gn) => m._mls_import_records(b, bn, g, gn), null, base, packed);
    adoptHandle = new DataView(out.buffer).getUint32(0);
    return new MlsClient('');
  }

  keyPackage(): Uint8Array {
    return call((m, h) => m._mls_key_package(h), this.#handle);
  }

  createGroup(groupId: Uint8Array): void {
    call((m, h, g, gn) => m._mls_create_group(h, g, gn), this.#handle, groupId);
  }

  addMember(groupId: Uint8Array, keyPackage: Uint8Array): AddOutput {
    return toAdd(call((m, h, g, gn, k, kn) => m._mls_add_member(h, g, gn, k, kn), this.#handle, groupId, keyPackage));
  }

  addMembers(groupId: Uint8Array, packedKeyPackages: Uint8Array): AddOutput {
    return toAdd(call((m, h, g, gn, k, kn) => m._mls_add_members(h, g, gn, k, kn), this.#handle, groupId, packedKeyPackages));
  }

  removeMembers(groupId: Uint8Array, identities: unknown[]): Uint8Array {
    if (!identities.every((i) => typeof i === 'string')) throw new Error('array contains a value of the wrong type');
    const packed = pack((identities as string[]).map((i) => encoder.encode(i)));
    return call((m, h, g, gn, p, pn) => m._mls_remove_members(h, g, gn, p, pn), this.#handle, groupId, packed);
  }

  stageAddMembers(groupId: Uint8Array, packedKeyPackages: Uint8Array): AddOutput {
    return toAdd(call((m, h, g, gn, k, kn) => m._mls_stage_add_members(h, g, gn, k, kn), this.#handle, groupId, packedKeyPackages));
  }

  stageRemoveMembers(groupId: Uint8Array, identities: unknown[]): Uint8Array {
    if (!identities.every((i) => typeof i === 'string')) throw new Error('array contains a value of the wrong type');
    const packed = pack((identities as string[]).map((i) => encoder.encode(i)));
    return call((m, h, g, gn, p, pn) => m._mls_stage_remove_members(h, g, gn, p, pn), this.#handle, groupId, packed);
  }

  mergePendingCommit(groupId: Uint8Array): void {
    call((m, h, g, gn) => m._mls_merge_pending_commit(h, g, gn), this.#handle, groupId);
  }

  clearPendingCommit(groupId: Uint8Array): void {
    call((m, h, g, gn) => m._mls_clear_pending_commit(h, g, gn), this.#handle, groupId);
  }

  epoch(groupId: Uint8Array): number {
    const out = call((m, h, g, gn) => m._mls_epoch(h, g, gn), this.#handle, groupId);
    return Number(new DataView(out.buffer).getBigUint64(0));
  }

  join(welcome: Uint8Array): Uint8Array {
    return call((m, h, w, wn) => m._mls_join(h, w, wn), this.#handle, welcome);
  }

  processCommit(groupId: Uint8Array, message: Uint8Array): void {
    call((m, h, g, gn, x, xn) => m._mls_process_commit(h, g, gn, x, xn), this.#handle, groupId, message);
  }

  encrypt(groupId: Uint8Array, plaintext: Uint8Array): Uint8Array {
    return call((m, h, g, gn, x, xn) => m._mls_encrypt(h, g, gn, x, xn), this.#handle, groupId, plaintext);
  }

  decrypt(groupId: Uint8Array, message: Uint8Array): Uint8Array {
    return call((m, h, g, gn, x, xn) => m._mls_decrypt(h, g, gn, x, xn), this.#handle, groupId, message);
  }

  members(groupId: Uint8Array): string[] {
    return unpack(call((m, h, g, gn) => m._mls_members(h, g, gn), this.#handle, groupId)).map((b) => decoder.decode(b));
  }

  groupIds(): string[] {
    return unpack(call((m, h) => m._mls_group_ids(h), this.#handle)).map((b) => decoder.decode(b));
  }

  export(): Uint8Array {
    return call((m, h) => m._mls_export(h), this.#handle);
  }

  /** The records changed since the last call (all of them for a fresh or wholly imported client). */
  exportChanges(): StateChanges {
    const [base, ...rest] = unpack(call((m, h) => m._mls_export_changes(h), this.#handle));
    const groups: GroupRecord[] = [];
    for (let i = 0; i + 1 < rest.length; i += 2) groups.push({ id: rest[i], record: rest[i + 1] });
    return { base: base.length > 0 ? base : null, groups };
  }

  free(): void {
    if (mod) mod._mls_free(this.#handle);
  }
}

function toAdd(b: Uint8Array): AddOutput {
  const [commit, welcome] = unpack(b);
  return new AddOutput(commit, welcome);
}
