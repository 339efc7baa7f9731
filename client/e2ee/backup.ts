// The passphrase-wrapped key backup: 16 bytes of salt, 12 bytes of AES-GCM nonce, then the
// AES-256-GCM ciphertext of the payload with its 16-byte tag. The key comes from PBKDF2-SHA-256
// over the passphrase's UTF-8 bytes. Only the platform's WebCrypto is used.

export const SALT_BYTES = 16;
export const IV_BYTES = 12;
export const TAG_BYTES = 16;
export const PBKDF2_ITERATIONS = 210_000;
export const HEADER_BYTES = SALT_BYTES + IV_BYTES;

export const NO_BACKUP = 'no backup found on the server';
export const BAD_BACKUP = 'wrong passphrase or corrupt backup';

/** The JSON object inside a backup. */
export interface BackupPayload {
  mls: string;
  founders: string[];
  groups: string[];
  pt: Record<string, string>;
}

function subtle(): SubtleCrypto {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new Error('this platform offers no WebCrypto (a secure context is required)');
  return s;
}

// WebCrypto wants ArrayBuffer-backed views; copying also detaches us from the caller's buffer.
function own(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(bytes.length);
  out.set(bytes);
  return out;
}

async function deriveKey(passphrase: string, salt: Uint8Array, usage: KeyUsage): Promise<CryptoKey> {
  const s = subtle();
  const material = await s.importKey('raw', own(new TextEncoder().encode(passphrase)), 'PBKDF2', false, [
    'deriveKey',
  ]);
  return s.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt: own(salt), iterations: PBKDF2_ITERATIONS },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    [usage],
  );
}

/** Encrypts `payload` under the passphrase with a fresh salt and nonce. */
export async function sealBackup(passphrase: string, payload: Uint8Array): Promise<Uint8Array> {
  const salt = crypto.getRandomValues(new Uint8Array(SALT_BYTES));
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const key = await deriveKey(passphrase, salt, 'encrypt');
  const sealed = new Uint8Array(await subtle().encrypt({ name: 'AES-GCM', iv }, key, own(payload)));
  const blob = new Uint8Array(HEADER_BYTES + sealed.length);
  blob.set(salt, 0);
  blob.set(iv, SALT_BYTES);
  blob.set(sealed, HEADER_BYTES);
  return blob;
}

/** The payload of a backup blob; a wrong passphrase or a damaged blob raises BAD_BACKUP. */
export async function openBackup(passphrase: string, blob: Uint8Array): Promise<Uint8Array> {
  if (blob.length < HEADER_BYTES + TAG_BYTES) throw new Error(BAD_BACKUP);
  const salt = blob.subarray(0, SALT_BYTES);
  const iv = blob.subarray(SALT_BYTES, HEADER_BYTES);
  const sealed = blob.subarray(HEADER_BYTES);
  try {
    const key = await deriveKey(passphrase, salt, 'decrypt');
    return new Uint8Array(await subtle().decrypt({ name: 'AES-GCM', iv: own(iv) }, key, own(sealed)));
  } catch {
    throw new Error(BAD_BACKUP);
  }
}

const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');

/**
 * Reads a decrypted payload. Lists and the cache are optional (older backups may lack them); a
 * payload that is not a JSON object with the engine state as text is a corrupt backup.
 */
export function parsePayload(bytes: Uint8Array): {
  mls: string;
  founders: string[] | null;
  groups: string[] | null;
  pt: Record<string, string> | null;
} {
  let value: unknown;
  try {
    value = JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    throw new Error(BAD_BACKUP);
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error(BAD_BACKUP);
  const o = value as Record<string, unknown>;
  if (typeof o.mls !== 'string') throw new Error(BAD_BACKUP);
  return {
    mls: o.mls,
    founders: isTextList(o.founders) ? o.founders : null,
    groups: isTextList(o.groups) ? o.groups : null,
    pt: textMap(o.pt),
  };
}

/** A JSON object whose values are all text, or null. */
export function textMap(v: unknown): Record<string, string> | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const out: Record<string, string> = Object.create(null);
  for (const [k, x] of Object.entries(v as Record<string, unknown>)) {
    if (typeof x === 'string') out[k] = x;
  }
  return out;
}
