// The engine's API against the WebAssembly build under Node. The full test run builds the module
// and requires these tests to run; the quick run leaves this file out.
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { beforeAll, describe, expect, it } from 'vitest';

import { loadMls, MlsClient, mlsCrypto, mlsErrorCode, type MlsModuleFactory } from './mls';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const available = existsSync(`${dist}tarnholm_mls.wasm`) && existsSync(`${dist}tarnholm_mls.js`);
if (!available && process.env.MLS_WASM_REQUIRED === '1') throw new Error(`MLS wasm build missing in ${dist}`);

const text = (s: string) => new TextEncoder().encode(s);
const read = (b: Uint8Array) => new TextDecoder().decode(b);
const hex = (s: string) => Uint8Array.from(s.match(/../g) ?? [], (h) => parseInt(h, 16));

function pack(items: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(items.reduce((n, b) => n + 4 + b.length, 0));
  let off = 0;
  for (const b of items) {
    new DataView(out.buffer).setUint32(off, b.length);
    out.set(b, off + 4);
    off += 4 + b.length;
  }
  return out;
}

function errorOf(fn: () => unknown): string {
  try {
    fn();
  } catch (e) {
    expect(e).toBeInstanceOf(Error);
    return (e as Error).message;
  }
  throw new Error('expected an error');
}

describe.skipIf(!available)('MLS engine (WebAssembly)', () => {
  beforeAll(async () => {
    const factory = (await import(pathToFileURL(`${dist}tarnholm_mls.js`).href)).default as MlsModuleFactory;
    await loadMls({ wasmBinary: readFileSync(`${dist}tarnholm_mls.wasm`), factory });
    // A second load is the same load.
    await loadMls();
  });

  const g = text('channel-1');

  function trio() {
    const alice = new MlsClient('alice');
    const bob = new MlsClient('bob');
    const carol = new MlsClient('carol');
    alice.createGroup(g);
    const out = alice.addMembers(g, pack([bob.keyPackage(), carol.keyPackage()]));
    expect(read(bob.join(out.welcome))).toBe('channel-1');
    expect(read(carol.join(out.welcome))).toBe('channel-1');
    out.free();
    return { alice, bob, carol };
  }

  it('runs a group: messages, members, removal', () => {
    const { alice, bob, carol } = trio();
    const m = alice.encrypt(g, text('hello'));
    expect(read(bob.decrypt(g, m))).toBe('hello');
    expect(read(carol.decrypt(g, m))).toBe('hello');
    expect(errorOf(() => bob.decrypt(g, m))).toMatch(/^process: /);
    expect(errorOf(() => alice.decrypt(g, m))).toMatch(/^process: /);
    expect(bob.members(g)).toEqual(['alice', 'bob', 'carol']);
    expect(alice.groupIds()).toEqual(['channel-1']);

    expect(errorOf(() => alice.removeMembers(g, ['dave']))).toBe('no matching members to remove');
    expect(errorOf(() => alice.removeMembers(g, ['carol', 7]))).toBe('array contains a value of the wrong type');
    const commit = alice.removeMembers(g, ['carol']);
    bob.processCommit(g, commit);
    carol.processCommit(g, commit);
    expect(bob.members(g)).toEqual(['alice', 'bob']);
    expect(read(alice.decrypt(g, bob.encrypt(g, text('after'))))).toBe('after');
    for (const c of [alice, bob, carol]) c.free();
  });

  it('reports the engine error texts', () => {
    const { alice, bob, carol } = trio();
    const dave = new MlsClient('dave');
    const kp = dave.keyPackage();
    expect(errorOf(() => alice.addMembers(g, kp.slice(0, 10)))).toBe('malformed key-package blob');
    expect(errorOf(() => alice.addMembers(text('nope'), pack([kp])))).toBe('unknown group');
    expect(errorOf(() => alice.addMember(g, kp.slice(0, 10)))).toMatch(/^kp de: /);
    expect(errorOf(() => alice.encrypt(text('nope'), text('x')))).toBe('unknown group');
    const out = alice.addMember(g, kp);
    expect(errorOf(() => dave.join(out.commit))).toBe('message is not a Welcome');
    expect(errorOf(() => bob.decrypt(g, out.commit))).toBe('not an application message');
    expect(errorOf(() => carol.processCommit(g, out.welcome))).toMatch(/^to protocol: /);
    carol.processCommit(g, out.commit);
    expect(read(dave.join(out.welcome))).toBe('channel-1');
    expect(errorOf(() => dave.join(out.welcome))).toMatch(/^staged welcome: /);
    expect(read(carol.decrypt(g, dave.encrypt(g, text('hi'))))).toBe('hi');
    expect(errorOf(() => MlsClient.importState(new Uint8Array(3)))).toBe('export: unexpected end');
    const truncated = new Uint8Array(24);
    truncated[3] = 100;
    expect(errorOf(() => MlsClient.importState(truncated))).toBe('export: truncated field');
  });

  it('carries the engine error codes, and stages commits until they are merged or dropped', () => {
    const { alice, bob, carol } = trio();
    const codeOf = (fn: () => unknown) => {
      try {
        fn();
      } catch (e) {
        return mlsErrorCode(e);
      }
      throw new Error('expected an error');
    };
    const dave = new MlsClient('dave');
    expect(codeOf(() => alice.addMembers(g, new Uint8Array(3)))).toBe('malformed');
    expect(codeOf(() => alice.encrypt(text('nope'), text('x')))).toBe('unknown-group');
    expect(codeOf(() => alice.mergePendingCommit(g))).toBe('no-pending');
    const epoch = alice.epoch(g);
    const staged = alice.stageAddMembers(g, pack([dave.keyPackage()]));
    expect(alice.epoch(g)).toBe(epoch);
    const racing = bob.stageRemoveMembers(g, ['carol']);
    bob.mergePendingCommit(g);
    alice.clearPendingCommit(g);
    alice.processCommit(g, racing);
    expect(alice.epoch(g)).toBe(epoch + 1);
    expect(codeOf(() => alice.mergePendingCommit(g))).toBe('no-pending');
    carol.processCommit(g, racing);
    expect(codeOf(() => carol.encrypt(g, text('x')))).toBe('not-member');
    // the dropped commit is of an epoch the group has left
    expect(codeOf(() => bob.processCommit(g, staged.commit))).toBe('wrong-epoch');
    expect(read(alice.decrypt(g, bob.encrypt(g, text('one group'))))).toBe('one group');
    const flipped = bob.encrypt(g, text('changed on the way'));
    flipped[flipped.length - 1] ^= 1;
    expect(codeOf(() => alice.decrypt(g, flipped))).toBe('bad-tag');
  });

  it('exports and imports the whole state', () => {
    const { alice, bob } = trio();
    const blob = bob.export();
    bob.free();
    const restored = MlsClient.importState(blob);
    expect(restored.members(g)).toEqual(['alice', 'bob', 'carol']);
    expect(restored.groupIds()).toEqual(['channel-1']);
    expect(read(restored.decrypt(g, alice.encrypt(g, text('next'))))).toBe('next');
    expect(errorOf(() => bob.keyPackage())).toBe('client has been freed');
  });

  // The fast paths of the imports (one-shot HMAC, one buffer per HKDF block, the kept signing key)
  // against published outputs and against each other.
  it.each([
    ['RFC 5869 case 1: two blocks, with info', '077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5', 'f0f1f2f3f4f5f6f7f8f9', 42,
      '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865'],
    ['RFC 5869 case 3: two blocks, empty info', '19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04', '', 42,
      '8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8'],
  ])('HKDF-Expand: %s', (_name, prk, info, n, okm) => {
    expect(mlsCrypto.hkdfExpand(hex(prk), hex(info), n)).toEqual(hex(okm));
    expect(mlsCrypto.hkdfExpand(hex(prk), hex(info), 16)).toEqual(hex(okm).subarray(0, 16));
  });

  it('signs with whichever key it is given, not the last one kept', () => {
    const seeds = [new Uint8Array(32).fill(1), new Uint8Array(32).fill(2)];
    const msg = text('signed');
    for (const seed of [...seeds, seeds[0], seeds[0], seeds[1]]) {
      const sig = mlsCrypto.ed25519Sign(seed, msg);
      const other = seeds.find((s) => s !== seed)!;
      expect(mlsCrypto.ed25519Verify(mlsCrypto.ed25519Public(seed), msg, sig)).toBe(true);
      expect(mlsCrypto.ed25519Verify(mlsCrypto.ed25519Public(other), msg, sig)).toBe(false);
    }
    // a seed changed in place after use must not sign with its old expansion
    const seed = new Uint8Array(32).fill(3);
    mlsCrypto.ed25519Sign(seed, msg);
    seed.fill(4);
    expect(mlsCrypto.ed25519Verify(mlsCrypto.ed25519Public(new Uint8Array(32).fill(4)), msg, mlsCrypto.ed25519Sign(seed, msg))).toBe(true);
  });
});
