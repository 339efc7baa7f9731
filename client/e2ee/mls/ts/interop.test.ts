// Interoperability with an independent MLS implementation (ts-mls) in both directions, against
// the WebAssembly build. The full test run builds the module and requires these tests to run; the
// quick run leaves this file out.
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';
import {
  createApplicationMessage,
  createCommit,
  createGroup,
  decodeMlsMessage,
  defaultCapabilities,
  defaultLifetime,
  emptyPskIndex,
  encodeMlsMessage,
  generateKeyPackage,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroup,
  processPrivateMessage,
  type CiphersuiteImpl,
  type ClientState,
  type Credential,
  type KeyPackage,
  type MLSMessage,
} from 'ts-mls';
import { beforeAll, describe, expect, it } from 'vitest';

import { loadMls, MlsClient, type MlsModuleFactory } from './mls';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const available = existsSync(`${dist}tarnholm_mls.wasm`) && existsSync(`${dist}tarnholm_mls.js`);
if (!available && process.env.MLS_WASM_REQUIRED === '1') throw new Error(`MLS wasm build missing in ${dist}`);

const text = (s: string) => new TextEncoder().encode(s);
const read = (b: Uint8Array) => new TextDecoder().decode(b);
const cred = (name: string): Credential => ({ credentialType: 'basic', identity: text(name) });

function decode(bytes: Uint8Array): MLSMessage {
  const d = decodeMlsMessage(bytes, 0);
  if (!d) throw new Error('ts-mls could not decode the message');
  return d[0];
}

function theirKeyPackage(bare: Uint8Array): KeyPackage {
  const wrapped = new Uint8Array(bare.length + 4);
  wrapped.set([0, 1, 0, 5]);
  wrapped.set(bare, 4);
  const m = decode(wrapped);
  if (m.wireformat !== 'mls_key_package') throw new Error('not a key package');
  return m.keyPackage;
}

function bareKeyPackage(kp: KeyPackage): Uint8Array {
  return encodeMlsMessage({ keyPackage: kp, wireformat: 'mls_key_package', version: 'mls10' }).slice(4);
}

async function theirDecrypt(state: ClientState, bytes: Uint8Array, impl: CiphersuiteImpl) {
  const m = decode(bytes);
  if (m.wireformat !== 'mls_private_message') throw new Error('expected a PrivateMessage');
  return processPrivateMessage(state, m.privateMessage, emptyPskIndex, impl);
}

describe.skipIf(!available)('MLS engine interop with ts-mls', () => {
  let impl: CiphersuiteImpl;
  const g = text('interop');

  beforeAll(async () => {
    const factory = (await import(pathToFileURL(`${dist}tarnholm_mls.js`).href)).default as MlsModuleFactory;
    await loadMls({ wasmBinary: readFileSync(`${dist}tarnholm_mls.wasm`), factory });
    impl = await getCiphersuiteImpl(getCiphersuiteFromName('MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519'));
  });

  it('joins a ts-mls group and exchanges messages and commits', async () => {
    const alice = await generateKeyPackage(cred('alice'), defaultCapabilities(), defaultLifetime, [], impl);
    let aliceState = await createGroup(g, alice.publicPackage, alice.privatePackage, [], impl);
    const bob = new MlsClient('bob');
    const add = await createCommit(
      { state: aliceState, cipherSuite: impl },
      { extraProposals: [{ proposalType: 'add', add: { keyPackage: theirKeyPackage(bob.keyPackage()) } }], ratchetTreeExtension: true },
    );
    aliceState = add.newState;
    const welcome = encodeMlsMessage({ welcome: add.welcome!, wireformat: 'mls_welcome', version: 'mls10' });
    expect(read(bob.join(welcome))).toBe('interop');
    expect(bob.members(g)).toEqual(['alice', 'bob']);

    const sent = await createApplicationMessage(aliceState, text('from ts-mls'), impl);
    aliceState = sent.newState;
    const wire = encodeMlsMessage({ privateMessage: sent.privateMessage, wireformat: 'mls_private_message', version: 'mls10' });
    expect(read(bob.decrypt(g, wire))).toBe('from ts-mls');

    const back = await theirDecrypt(aliceState, bob.encrypt(g, text('from tarnholm')), impl);
    expect(back.kind).toBe('applicationMessage');
    if (back.kind === 'applicationMessage') expect(read(back.message)).toBe('from tarnholm');
    aliceState = back.newState;

    // A commit by ts-mls that adds a third member (theirs) is processed by our engine.
    const carol = await generateKeyPackage(cred('carol'), defaultCapabilities(), defaultLifetime, [], impl);
    const add2 = await createCommit(
      { state: aliceState, cipherSuite: impl },
      { extraProposals: [{ proposalType: 'add', add: { keyPackage: carol.publicPackage } }], ratchetTreeExtension: true },
    );
    aliceState = add2.newState;
    bob.processCommit(g, encodeMlsMessage(add2.commit));
    expect(bob.members(g)).toEqual(['alice', 'bob', 'carol']);

    // Our commit (a removal, with an update path) is processed by ts-mls.
    const removal = bob.removeMembers(g, ['carol']);
    const processed = await theirDecrypt(aliceState, removal, impl);
    expect(processed.kind).toBe('newState');
    aliceState = processed.newState;
    const after = await theirDecrypt(aliceState, bob.encrypt(g, text('after removal')), impl);
    if (after.kind !== 'applicationMessage') throw new Error('expected an application message');
    expect(read(after.message)).toBe('after removal');
    bob.free();
  });

  it('adds a ts-mls member to our group', async () => {
    const alice = new MlsClient('alice');
    alice.createGroup(g);
    const bob = await generateKeyPackage(cred('bob'), defaultCapabilities(), defaultLifetime, [], impl);
    const out = alice.addMember(g, bareKeyPackage(bob.publicPackage));
    const w = decode(out.welcome);
    if (w.wireformat !== 'mls_welcome') throw new Error('expected a Welcome');
    let bobState = await joinGroup(w.welcome, bob.publicPackage, bob.privatePackage, emptyPskIndex, impl);

    const got = await theirDecrypt(bobState, alice.encrypt(g, text('hello bob')), impl);
    if (got.kind !== 'applicationMessage') throw new Error('expected an application message');
    expect(read(got.message)).toBe('hello bob');
    bobState = got.newState;

    const sent = await createApplicationMessage(bobState, text('hello alice'), impl);
    bobState = sent.newState;
    const wire = encodeMlsMessage({ privateMessage: sent.privateMessage, wireformat: 'mls_private_message', version: 'mls10' });
    expect(read(alice.decrypt(g, wire))).toBe('hello alice');

    // Our add-only commit (no path) is processed by ts-mls.
    const carol = new MlsClient('carol');
    const add = alice.addMember(g, carol.keyPackage());
    const processed = await theirDecrypt(bobState, add.commit, impl);
    expect(processed.kind).toBe('newState');
    carol.join(add.welcome);
    const last = await theirDecrypt(processed.newState, carol.encrypt(g, text('hi from carol')), impl);
    if (last.kind !== 'applicationMessage') throw new Error('expected an application message');
    expect(read(last.message)).toBe('hi from carol');
    alice.free();
    carol.free();
  });
});
