// Benchmarks the MLS engine's WebAssembly build side by side with ts-mls under Node.
// Needs the wasm build (cmake --preset wasm; it copies itself to client/e2ee/mls/dist).
// Usage: node bench/mls/wasm_vs_tsmls.mjs
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';
import ts from 'typescript';
import * as tsmls from 'ts-mls';

const root = join(dirname(fileURLToPath(import.meta.url)), '../..');
const dist = join(root, 'client/e2ee/mls/dist');

// Transpile the wrapper next to the repository's node_modules so its imports resolve.
const out = join(root, 'build/mls-bench');
mkdirSync(out, { recursive: true });
const source = readFileSync(join(root, 'client/e2ee/mls/ts/mls.ts'), 'utf8');
const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
writeFileSync(join(out, 'mls.mjs'), js);
const { loadMls, MlsClient } = await import(pathToFileURL(join(out, 'mls.mjs')).href);
const factory = (await import(pathToFileURL(join(dist, 'tarnholm_mls.js')).href)).default;
await loadMls({ wasmBinary: readFileSync(join(dist, 'tarnholm_mls.wasm')), factory });

const text = (s) => new TextEncoder().encode(s);
const now = () => performance.now();
/** The median of `reps` timed calls (one call where the operation changes state and runs once). */
async function time(fn, reps = 1) {
  const samples = [];
  for (let i = 0; i < reps; i++) {
    const t = now();
    await fn(i);
    samples.push(now() - t);
  }
  return samples.sort((x, y) => x - y)[Math.floor(reps / 2)];
}
function pack(items) {
  const o = new Uint8Array(items.reduce((n, b) => n + 4 + b.length, 0));
  let off = 0;
  for (const b of items) {
    new DataView(o.buffer).setUint32(off, b.length);
    o.set(b, off + 4);
    off += 4 + b.length;
  }
  return o;
}
const rows = [];
const row = (name, ours, theirs) => rows.push({ name, ours, theirs });

// ---- ours (wasm) ----
const ours = {};
{
  const c = new MlsClient('bench');
  ours.kp = await time(() => c.keyPackage(), 20);
  for (const n of [1, 10, 100]) {
    const others = Array.from({ length: n - 1 }, (_, i) => new MlsClient(`m${i}`));
    const kps = others.map((o) => o.keyPackage());
    const f = new MlsClient('founder');
    let add;
    ours[`found${n}`] = await time(() => {
      f.createGroup(text('g'));
      if (kps.length) add = f.addMembers(text('g'), pack(kps));
    });
    if (n === 10) {
      ours.join = await time(() => others[0].join(add.welcome));
      for (const o of others.slice(1)) o.join(add.welcome);
      const extra = new MlsClient('extra');
      const a2 = f.addMember(text('g'), extra.keyPackage());
      ours.process = await time(() => others[0].processCommit(text('g'), a2.commit));
      const msg = new Uint8Array(200).fill(120);
      const wires = [];
      ours.enc = await time(() => wires.push(f.encrypt(text('g'), msg)), 300);
      ours.dec = await time((i) => others[0].decrypt(text('g'), wires[i]), 300);
    }
  }
  for (const groups of [10, 50]) {
    const c2 = new MlsClient('exporter');
    const peer = new MlsClient('peer');
    for (let i = 0; i < groups; i++) {
      c2.createGroup(text(`group-${i}`));
      c2.addMember(text(`group-${i}`), peer.keyPackage());
    }
    let blob;
    ours[`export${groups}`] = await time(() => (blob = c2.export()));
    ours[`import${groups}`] = await time(() => MlsClient.importState(blob).free(), 3);
  }
  const big = new MlsClient('big');
  big.createGroup(text('big'));
  const members = Array.from({ length: 249 }, (_, i) => new MlsClient(`b${i}`).keyPackage());
  big.addMembers(text('big'), pack(members));
  const joiner = new MlsClient('joiner').keyPackage();
  ours.add250 = await time(() => big.addMember(text('big'), joiner));
}

// ---- ts-mls ----
const theirs = {};
{
  const impl = await tsmls.getCiphersuiteImpl(tsmls.getCiphersuiteFromName('MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519'));
  const cred = (n) => ({ credentialType: 'basic', identity: text(n) });
  const gen = (n) => tsmls.generateKeyPackage(cred(n), tsmls.defaultCapabilities(), tsmls.defaultLifetime, [], impl);
  theirs.kp = await time(() => gen('bench'), 20);
  const adds = (kps) => kps.map((k) => ({ proposalType: 'add', add: { keyPackage: k.publicPackage } }));
  for (const n of [1, 10, 100]) {
    const others = await Promise.all(Array.from({ length: n - 1 }, (_, i) => gen(`m${i}`)));
    const f = await gen('founder');
    let state, commit;
    theirs[`found${n}`] = await time(async () => {
      state = await tsmls.createGroup(text('g'), f.publicPackage, f.privatePackage, [], impl);
      if (others.length) {
        commit = await tsmls.createCommit({ state, cipherSuite: impl }, { extraProposals: adds(others), ratchetTreeExtension: true });
        state = commit.newState;
      }
    });
    if (n === 10) {
      let bob;
      theirs.join = await time(async () => {
        bob = await tsmls.joinGroup(commit.welcome, others[0].publicPackage, others[0].privatePackage, tsmls.emptyPskIndex, impl);
      });
      const extra = await gen('extra');
      const c2 = await tsmls.createCommit({ state, cipherSuite: impl }, { extraProposals: adds([extra]), ratchetTreeExtension: true });
      state = c2.newState;
      theirs.process = await time(async () => {
        const r = await tsmls.processPrivateMessage(bob, c2.commit.privateMessage, tsmls.emptyPskIndex, impl);
        bob = r.newState;
      });
      const msg = new Uint8Array(200).fill(120);
      const wires = [];
      theirs.enc = await time(async () => {
        const r = await tsmls.createApplicationMessage(state, msg, impl);
        state = r.newState;
        wires.push(tsmls.encodeMlsMessage({ privateMessage: r.privateMessage, wireformat: 'mls_private_message', version: 'mls10' }));
      }, 300);
      theirs.dec = await time(async (i) => {
        const m = tsmls.decodeMlsMessage(wires[i], 0)[0];
        const r = await tsmls.processPrivateMessage(bob, m.privateMessage, tsmls.emptyPskIndex, impl);
        bob = r.newState;
      }, 300);
    }
  }
  for (const groups of [10, 50]) {
    const states = [];
    const peerKps = await Promise.all(Array.from({ length: groups }, () => gen('peer')));
    const me = await gen('exporter');
    for (let i = 0; i < groups; i++) {
      let s = await tsmls.createGroup(text(`group-${i}`), me.publicPackage, me.privatePackage, [], impl);
      s = (await tsmls.createCommit({ state: s, cipherSuite: impl }, { extraProposals: adds([peerKps[i]]), ratchetTreeExtension: true })).newState;
      states.push(s);
    }
    let blobs;
    theirs[`export${groups}`] = await time(() => (blobs = states.map((s) => tsmls.encodeGroupState(s))));
    theirs[`import${groups}`] = await time(() => blobs.map((b) => tsmls.decodeGroupState(b, 0)), 3);
  }
  const members = await Promise.all(Array.from({ length: 249 }, (_, i) => gen(`b${i}`)));
  const f = await gen('big');
  let state = await tsmls.createGroup(text('big'), f.publicPackage, f.privatePackage, [], impl);
  state = (await tsmls.createCommit({ state, cipherSuite: impl }, { extraProposals: adds(members), ratchetTreeExtension: true })).newState;
  const joiner = await gen('joiner');
  theirs.add250 = await time(() => tsmls.createCommit({ state, cipherSuite: impl }, { extraProposals: adds([joiner]), ratchetTreeExtension: true }));
}

row('keyPackage', ours.kp, theirs.kp);
for (const n of [1, 10, 100]) row(`found group with ${n} member(s)`, ours[`found${n}`], theirs[`found${n}`]);
row('join (10 members)', ours.join, theirs.join);
row('processCommit (add, 10 members)', ours.process, theirs.process);
row('encrypt 200 B', ours.enc, theirs.enc);
row('decrypt 200 B', ours.dec, theirs.dec);
row('encrypt + decrypt 200 B', ours.enc + ours.dec, theirs.enc + theirs.dec);
for (const g of [10, 50]) {
  row(`export, ${g} groups`, ours[`export${g}`], theirs[`export${g}`]);
  row(`import, ${g} groups`, ours[`import${g}`], theirs[`import${g}`]);
}
row('add 1 member to a 250-member group', ours.add250, theirs.add250);

console.log('MLS engine: WebAssembly build vs ts-mls (Node, milliseconds per operation, median of repeated calls)');
for (const r of rows)
  console.log(`${r.name.padEnd(38)} ours ${r.ours.toFixed(3).padStart(10)}   ts-mls ${r.theirs.toFixed(3).padStart(10)}   ratio ${(r.theirs / r.ours).toFixed(2)}x`);
const gz = (f) => gzipSync(readFileSync(join(dist, f)), { level: 9 }).length;
console.log(`module + glue gzipped: ${((gz('tarnholm_mls.wasm') + gz('tarnholm_mls.js')) / 1024).toFixed(1)} KB`);
