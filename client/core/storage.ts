// The client's local key-value store (every key begins with "tmh_") and the per-window session
// store. Entries of the protected class (tokens, MLS state, plaintext cache) are sealed by the
// desktop host before they reach the web engine's storage; in a plain browser they are stored as
// they are. When storage cannot be used at all, or a write is refused (quota), the values live in
// memory for the life of the page instead.
import { BRIDGE_MARKER } from './endpoints';

/** The part of the host bridge the store needs: synchronous sealing with the user's secret. */
export interface SealingBridge {
  seal(plain: string): string;
  /** null (or a throw) when the value cannot be opened, e.g. sealed under another key */
  unseal(sealed: string): string | null;
}

const PROTECTED_KEYS = new Set(['tmh_access', 'tmh_refresh']);
const PROTECTED_PREFIXES = ['tmh_mls_state_', 'tmh_mls_pt_'];

export function isProtectedKey(key: string): boolean {
  return PROTECTED_KEYS.has(key) || PROTECTED_PREFIXES.some((p) => key.startsWith(p));
}

/** The subset of the Web Storage interface used here. */
export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface KeyValueStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

type BridgeLookup = () => unknown;

function defaultBridge(): unknown {
  return (globalThis as Record<string, unknown>)[BRIDGE_MARKER];
}

function sealingOf(bridge: unknown): SealingBridge | null {
  if (!bridge || typeof bridge !== 'object') return null;
  const b = bridge as Partial<SealingBridge>;
  if (typeof b.seal === 'function' && typeof b.unseal === 'function') return b as SealingBridge;
  return null;
}

/** Probes a Web Storage object: some contexts expose one that throws on every use. */
function usable(get: () => StorageLike | null | undefined): StorageLike | null {
  try {
    const s = get();
    if (!s) return null;
    const probe = 'tmh___probe';
    s.setItem(probe, '1');
    s.removeItem(probe);
    return s;
  } catch {
    return null;
  }
}

/**
 * A store over one Web Storage object. `bridge` is looked up on every protected access, so a
 * bridge that is installed after this module loads is still used.
 */
export class LocalStore implements KeyValueStore {
  private readonly memory = new Map<string, string>();

  constructor(
    private readonly storage: StorageLike | null,
    private readonly bridge: BridgeLookup = defaultBridge,
  ) {}

  /** True when values reach real storage (false: memory only). */
  get persistent(): boolean {
    return this.storage !== null;
  }

  get(key: string): string | null {
    if (this.memory.has(key)) return this.memory.get(key)!;
    if (!this.storage) return null;
    let raw: string | null;
    try {
      raw = this.storage.getItem(key);
    } catch {
      return null;
    }
    if (raw === null || !isProtectedKey(key)) return raw;
    const bridge = this.bridge();
    if (bridge == null) return raw;
    const sealing = sealingOf(bridge);
    // Inside the host a protected value is only ever read through the seal: a value that will not
    // open reads as absent rather than being handed on as if it were the secret.
    if (!sealing) return null;
    try {
      return sealing.unseal(raw);
    } catch {
      return null;
    }
  }

  set(key: string, value: string): void {
    let stored = value;
    if (isProtectedKey(key)) {
      const bridge = this.bridge();
      if (bridge != null) {
        const sealing = sealingOf(bridge);
        let sealed: string | null = null;
        try {
          sealed = sealing ? sealing.seal(value) : null;
        } catch {
          sealed = null;
        }
        if (sealed === null) {
          // Never write a secret in the clear inside the host: keep it for this page only.
          this.memory.set(key, value);
          this.removeStored(key);
          return;
        }
        stored = sealed;
      }
    }
    if (this.storage) {
      try {
        this.storage.setItem(key, stored);
        this.memory.delete(key);
        return;
      } catch {
        // quota or a storage that stopped working: fall through to memory
      }
    }
    this.memory.set(key, value);
  }

  remove(key: string): void {
    this.memory.delete(key);
    this.removeStored(key);
  }

  private removeStored(key: string): void {
    if (!this.storage) return;
    try {
      this.storage.removeItem(key);
    } catch {
      // nothing stored that we could reach
    }
  }
}

export const localStore = new LocalStore(usable(() => globalThis.localStorage));

/** The per-window session store; it holds only `tmh_pending_invite`. */
export const sessionStore = new LocalStore(usable(() => globalThis.sessionStorage), () => null);

// Keys kept by several modules; each owner reads and writes its own.
export const KEY_ACCESS = 'tmh_access';
export const KEY_REFRESH = 'tmh_refresh';
export const KEY_ACTIVE_SERVER = 'tmh_active_server';
export const KEY_TRANSLATE_TO = 'tmh_translate_to';
export const KEY_SPELLCHECK = 'tmh_spellcheck';
export const KEY_NOTIFY = 'tmh_notify';
export const KEY_PENDING_INVITE = 'tmh_pending_invite';
