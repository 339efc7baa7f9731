// The key manager's pieces that stand without the engine: the serial queue, key-package packing and
// identity reading, the backup blob under real WebCrypto, and display decryption with no manager.
import { describe, expect, it } from 'vitest';
import { BAD_BACKUP, openBackup, parsePayload, sealBackup } from './backup';
import {
  decryptForDisplay,
  LOCKED_PLACEHOLDER,
  packKeyPackages,
  setCurrentKeyManager,
} from './keyManager';
import { keyPackageIdentity } from './keyPackage';
import { SerialQueue } from './queue';
import { KeyValuePlaintextStore, plaintextKey } from './plaintextStore';
import { encodeBase64 } from './base64';
import { bytesToBase64 } from '../core/session';
import { isEncrypted, isPlainPostTarget, redecrypt } from './conversations';

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('serial queue', () => {
  it('starts each task after the previous one settled, failures included, and hands back results and errors', async () => {
    const q = new SerialQueue();
    const log: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const first = q.run(async () => {
      log.push('first start');
      await gate;
      log.push('first end');
      throw new Error('first failed');
    });
    const second = q.run(() => {
      log.push('second');
      return 2;
    });
    const third = q.run(async () => {
      log.push('third');
      return 'three';
    });
    await tick();
    expect(log).toEqual(['first start']);
    release();
    await expect(first).rejects.toThrow('first failed');
    await expect(second).resolves.toBe(2);
    await expect(third).resolves.toBe('three');
    expect(log).toEqual(['first start', 'first end', 'second', 'third']);
  });

  it('a task that throws synchronously neither escapes run() nor blocks the next', async () => {
    const q = new SerialQueue();
    const bad = q.run(() => {
      throw new Error('sync');
    });
    await expect(bad).rejects.toThrow('sync');
    await expect(q.run(() => 'after')).resolves.toBe('after');
  });
});

describe('base64', () => {
  it('gives the same standard text as the core for every tail length and for large blobs', () => {
    const random = (n: number) => new Uint8Array(n).map(() => Math.floor(Math.random() * 256));
    const inputs = [...Array.from({ length: 8 }, (_, n) => random(n)), new Uint8Array(256).map((_, i) => i), random(65536), random(300_001)];
    for (const bytes of inputs) {
      expect(encodeBase64(bytes)).toBe(bytesToBase64(bytes));
      expect(encodeBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
    }
  });
});

describe('key-package packing', () => {
  it('prefixes each package with its 32-bit big-endian length and nothing else', () => {
    const a = new Uint8Array(300).fill(0xaa);
    const b = new Uint8Array(310).fill(0xbb);
    const packed = packKeyPackages([a, b]);
    expect(packed.length).toBe(618);
    expect([...packed.subarray(0, 4)]).toEqual([0, 0, 0x01, 0x2c]);
    expect(packed[4]).toBe(0xaa);
    expect(packed[303]).toBe(0xaa);
    expect([...packed.subarray(304, 308)]).toEqual([0, 0, 0x01, 0x36]);
    expect(packed[308]).toBe(0xbb);
    expect(packed[617]).toBe(0xbb);
    expect(packKeyPackages([]).length).toBe(0);
  });
});

/** The start of a KeyPackage: version, suite, three vectors, then the basic credential. */
function keyPackagePrefix(identity: Uint8Array, opts: { credentialType?: number; longKeys?: boolean } = {}) {
  const vec = (n: number, fill: number) => {
    const body = new Uint8Array(n).fill(fill);
    // 1-byte length up to 63, 2-byte form (0b01 prefix) above
    return n < 64 ? [n, ...body] : [0x40 | (n >> 8), n & 0xff, ...body];
  };
  const size = opts.longKeys ? 100 : 32;
  const t = opts.credentialType ?? 1;
  return new Uint8Array([
    0, 1, 0, 1,
    ...vec(size, 1),
    ...vec(size, 2),
    ...vec(size, 3),
    t >> 8, t & 0xff,
    ...(identity.length < 64 ? [identity.length] : [0x40 | (identity.length >> 8), identity.length & 0xff]),
    ...identity,
    0x00, // the rest of the leaf node follows; never read
  ]);
}

describe('key-package identity', () => {
  const enc = (s: string) => new TextEncoder().encode(s);
  it.each([
    ['a short identity', keyPackagePrefix(enc('1042')), '1042'],
    ['two-byte vector lengths', keyPackagePrefix(enc('7'.repeat(70)), { longKeys: true }), '7'.repeat(70)],
    ['a non-basic credential', keyPackagePrefix(enc('1042'), { credentialType: 2 }), null],
    ['an identity that is not UTF-8', keyPackagePrefix(new Uint8Array([0xff, 0xfe])), null],
    ['a package cut inside the identity', keyPackagePrefix(enc('1042')).subarray(0, 4 + 33 * 3 + 2 + 3), null],
    ['an empty array', new Uint8Array(0), null],
    ['a reserved length prefix', new Uint8Array([0, 1, 0, 1, 0xc0, 0, 0, 0]), null],
  ])('%s', (_name, bytes, expected) => {
    expect(keyPackageIdentity(bytes)).toBe(expected);
  });
});

describe('backup blob', () => {
  const payload = new TextEncoder().encode(JSON.stringify({ mls: 'AAEC', founders: ['9'], groups: ['9'], pt: {} }));

  it('is salt, nonce, then ciphertext with tag: 28 bytes plus the payload plus 16, fresh each time', async () => {
    const one = await sealBackup('correct horse', payload);
    const two = await sealBackup('correct horse', payload);
    expect(one.length).toBe(28 + payload.length + 16);
    expect(one.subarray(0, 28)).not.toEqual(two.subarray(0, 28));
    expect(await openBackup('correct horse', one)).toEqual(payload);
  });

  it('opens only under its key, with the WebCrypto parameters it names (PBKDF2-SHA-256 210000, AES-256-GCM)', async () => {
    // Built independently here, so a change of any parameter in the code shows up.
    const salt = new Uint8Array(16).fill(7);
    const iv = new Uint8Array(12).fill(9);
    const s = crypto.subtle;
    const material = await s.importKey('raw', new TextEncoder().encode('pässphrase'), 'PBKDF2', false, ['deriveKey']);
    const key = await s.deriveKey(
      { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 210_000 },
      material,
      { name: 'AES-GCM', length: 256 },
      false,
      ['encrypt'],
    );
    const sealed = new Uint8Array(await s.encrypt({ name: 'AES-GCM', iv }, key, payload));
    const blob = new Uint8Array([...salt, ...iv, ...sealed]);
    expect(await openBackup('pässphrase', blob)).toEqual(payload);
  });

  it.each([
    ['a wrong passphrase', async (b: Uint8Array) => ['wrong horse', b] as const],
    ['a flipped ciphertext byte', async (b: Uint8Array) => ['correct horse', b.map((x, i) => (i === 40 ? x ^ 1 : x))] as const],
    ['a flipped salt byte', async (b: Uint8Array) => ['correct horse', b.map((x, i) => (i === 0 ? x ^ 1 : x))] as const],
    ['a blob shorter than its header and tag', async (b: Uint8Array) => ['correct horse', b.subarray(0, 43)] as const],
  ])('%s reads as "wrong passphrase or corrupt backup"', async (_name, change) => {
    const blob = await sealBackup('correct horse', payload);
    const [pass, bytes] = await change(blob);
    await expect(openBackup(pass, new Uint8Array(bytes))).rejects.toThrow(BAD_BACKUP);
  });

  it('reads payloads with missing lists as absent and rejects ones without engine state', () => {
    const enc = (v: unknown) => new TextEncoder().encode(JSON.stringify(v));
    expect(parsePayload(enc({ mls: 'AA==' }))).toEqual({ mls: 'AA==', founders: null, groups: null, pt: null });
    expect(parsePayload(enc({ mls: 'AA==', groups: ['1', 2], pt: { k: 'v', n: 1 } }))).toMatchObject({
      groups: null,
      pt: { k: 'v' },
    });
    for (const bad of [enc([1]), enc({ founders: [] }), new TextEncoder().encode('{not json')]) {
      expect(() => parsePayload(bad)).toThrow(BAD_BACKUP);
    }
  });
});

describe('display without a manager', () => {
  it('shows the lock for every ciphertext until a manager is current', () => {
    setCurrentKeyManager(null);
    expect(LOCKED_PLACEHOLDER).toBe('\u{1F512} \u2026');
    expect(decryptForDisplay('1', 'AAEC')).toBe(LOCKED_PLACEHOLDER);
    const list = [
      { id: 'a', body: '', ciphertext: 'AAEC' },
      { id: 'b', body: 'plain', ciphertext: null },
    ];
    const out = redecrypt('1', list);
    expect(out.map((m) => m.body)).toEqual([LOCKED_PLACEHOLDER, 'plain']);
    expect(out[1]).toBe(list[1]);
    expect(redecrypt('1', out)).toBe(out);
  });
});

describe('encrypted-conversation rules', () => {
  it.each([
    [{ kind: 'text', e2ee: true }, false, true, false],
    [{ kind: 'text', e2ee: true }, true, false, false],
    [{ kind: 'text' }, false, false, true],
    [{ kind: 'announcement', e2ee: false }, false, false, true],
    [{ kind: 'voice' }, false, false, false],
  ])('%o (direct: %s) → encrypted %s, post target %s', (channel, direct, encrypted, target) => {
    expect(isEncrypted(channel, direct)).toBe(encrypted);
    expect(isPlainPostTarget(channel)).toBe(target);
  });
});

describe('plaintext cache in the local store (where IndexedDB is missing)', () => {
  it('keeps every text, however many, and reads the old format back', async () => {
    const map = new Map<string, string>();
    const store = { get: (k: string) => map.get(k) ?? null, set: (k: string, v: string) => void map.set(k, v), remove: (k: string) => void map.delete(k) };
    const pt = new KeyValuePlaintextStore(store, 'u1');
    const all = new Map(Array.from({ length: 20_000 }, (_, i) => [`ct${i}`, `text number ${i}`] as [string, string]));
    pt.add([['ct19999', 'text number 19999']], all);
    expect(JSON.parse(map.get(plaintextKey('u1'))!)).toEqual(Object.fromEntries(all));
    expect((await new KeyValuePlaintextStore(store, 'u1').load()).size).toBe(20_000);
    expect(await new KeyValuePlaintextStore(store, 'u2').load()).toEqual(new Map());
  });

  it.each([
    ['not JSON', '{"a":', {}],
    ['an array', '["x"]', {}],
    ['non-text values dropped', '{"a":"A","b":3}', { a: 'A' }],
  ])('an unreadable entry (%s) reads as what it can', async (_name, stored, want) => {
    const store = { get: () => stored, set: () => {}, remove: () => {} };
    expect(Object.fromEntries(await new KeyValuePlaintextStore(store, 'u1').load())).toEqual(want);
  });

  it('a store that refuses the write keeps going (the texts stay in memory)', () => {
    const store = { get: () => null, set: () => { throw new Error('quota'); }, remove: () => {} };
    expect(() => new KeyValuePlaintextStore(store, 'u1').add([['a', 'A']], new Map([['a', 'A']]))).not.toThrow();
  });
});
