// The MLS comparison measured wherever it runs (Node, a Chromium page, the desktop host's web
// view): our engine (its WebAssembly build, primitives from libsodium) against ts-mls in its
// default configuration (WebCrypto where the runtime has it) and with every primitive in pure
// JavaScript (its noble provider). Rounds are interleaved, one of each contender per round, and
// the figures are medians, so a busy machine slows all of them alike.
import * as tsmls from 'ts-mls';

const text = (s) => new TextEncoder().encode(s);

function pack(items) {
  const o = new Uint8Array(items.reduce((n, b) => n + 4 + b.length, 0));
  const view = new DataView(o.buffer);
  let off = 0;
  for (const b of items) {
    view.setUint32(off, b.length);
    o.set(b, off + 4);
    off += 4 + b.length;
  }
  return o;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const now = () => performance.now();

const PAIRS = 20;
const WARM_PAIR_ROUNDS = 15;
const BIG = 250;
const STATE_GROUPS = 50;

/** Our engine: set up once, then one measured step per round. */
function oursContender(MlsClient) {
  const msg = new Uint8Array(200).fill(120);
  let founder, reader, big, states, n = 0;
  return {
    name: 'ours (wasm + libsodium)',
    setup() {
      founder = new MlsClient('founder');
      founder.createGroup(text('g'));
      const others = Array.from({ length: 9 }, (_, i) => new MlsClient(`m${i}`));
      const add = founder.addMembers(text('g'), pack(others.map((o) => o.keyPackage())));
      reader = others[0];
      reader.join(add.welcome);
      add.free();
      others.slice(1).forEach((o) => o.free());
      big = new MlsClient('big');
      big.createGroup(text('big'));
      const members = Array.from({ length: BIG - 1 }, (_, i) => {
        const c = new MlsClient(`b${i}`);
        const kp = c.keyPackage();
        c.free();
        return kp;
      });
      big.addMembers(text('big'), pack(members)).free();
      const exporter = new MlsClient('exporter');
      const peer = new MlsClient('peer');
      for (let i = 0; i < STATE_GROUPS; i++) {
        exporter.createGroup(text(`group-${i}`));
        exporter.addMember(text(`group-${i}`), peer.keyPackage()).free();
      }
      states = exporter.export();
      exporter.free();
      peer.free();
    },
    pair() {
      const wires = [];
      const t = now();
      for (let i = 0; i < PAIRS; i++) wires.push(founder.encrypt(text('g'), msg));
      for (const w of wires) reader.decrypt(text('g'), w);
      return (now() - t) / PAIRS;
    },
    commitAndJoin() {
      const joiner = new MlsClient(`j${n++}`);
      const kp = joiner.keyPackage();
      let t = now();
      const add = big.addMember(text('big'), kp);
      const commit = now() - t;
      t = now();
      joiner.join(add.welcome);
      const join = now() - t;
      add.free();
      joiner.free();
      return { commit, join };
    },
    importState() {
      const t = now();
      MlsClient.importState(states).free();
      return now() - t;
    },
  };
}

/** ts-mls over one crypto provider. */
function tsmlsContender(name, provider) {
  const msg = new Uint8Array(200).fill(120);
  let impl, state, bob, bigState, blobs, n = 0;
  const cred = (id) => ({ credentialType: 'basic', identity: text(id) });
  const gen = (id) => tsmls.generateKeyPackage(cred(id), tsmls.defaultCapabilities(), tsmls.defaultLifetime, [], impl);
  const adds = (kps) => kps.map((k) => ({ proposalType: 'add', add: { keyPackage: k.publicPackage } }));
  return {
    name,
    async setup() {
      const cs = tsmls.getCiphersuiteFromName('MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519');
      impl = await tsmls.getCiphersuiteImpl(cs, provider);
      const f = await gen('founder');
      const others = await Promise.all(Array.from({ length: 9 }, (_, i) => gen(`m${i}`)));
      state = await tsmls.createGroup(text('g'), f.publicPackage, f.privatePackage, [], impl);
      const c = await tsmls.createCommit({ state, cipherSuite: impl }, { extraProposals: adds(others), ratchetTreeExtension: true });
      state = c.newState;
      bob = await tsmls.joinGroup(c.welcome, others[0].publicPackage, others[0].privatePackage, tsmls.emptyPskIndex, impl);
      const b = await gen('big');
      bigState = await tsmls.createGroup(text('big'), b.publicPackage, b.privatePackage, [], impl);
      const members = await Promise.all(Array.from({ length: BIG - 1 }, (_, i) => gen(`b${i}`)));
      bigState = (await tsmls.createCommit({ state: bigState, cipherSuite: impl }, { extraProposals: adds(members), ratchetTreeExtension: true })).newState;
      const me = await gen('exporter');
      const peers = await Promise.all(Array.from({ length: STATE_GROUPS }, () => gen('peer')));
      blobs = [];
      for (let i = 0; i < STATE_GROUPS; i++) {
        let s = await tsmls.createGroup(text(`group-${i}`), me.publicPackage, me.privatePackage, [], impl);
        s = (await tsmls.createCommit({ state: s, cipherSuite: impl }, { extraProposals: adds([peers[i]]), ratchetTreeExtension: true })).newState;
        blobs.push(tsmls.encodeGroupState(s));
      }
    },
    async pair() {
      const wires = [];
      const t = now();
      for (let i = 0; i < PAIRS; i++) {
        const r = await tsmls.createApplicationMessage(state, msg, impl);
        state = r.newState;
        wires.push(tsmls.encodeMlsMessage({ privateMessage: r.privateMessage, wireformat: 'mls_private_message', version: 'mls10' }));
      }
      for (const w of wires) {
        const m = tsmls.decodeMlsMessage(w, 0)[0];
        bob = (await tsmls.processPrivateMessage(bob, m.privateMessage, tsmls.emptyPskIndex, impl)).newState;
      }
      return (now() - t) / PAIRS;
    },
    async commitAndJoin() {
      const joiner = await gen(`j${n++}`);
      let t = now();
      const c = await tsmls.createCommit({ state: bigState, cipherSuite: impl }, { extraProposals: adds([joiner]), ratchetTreeExtension: true });
      const commit = now() - t;
      bigState = c.newState;
      t = now();
      await tsmls.joinGroup(c.welcome, joiner.publicPackage, joiner.privatePackage, tsmls.emptyPskIndex, impl);
      return { commit, join: now() - t };
    },
    importState() {
      const t = now();
      for (const b of blobs) tsmls.decodeGroupState(b, 0);
      return now() - t;
    },
  };
}

/**
 * Runs every contender `rounds` times, interleaved, and returns the table of medians (ms):
 * { runtime, rows: [{ op, values: { contender: ms } }], lines: printable text }.
 */
export async function runSuite({ MlsClient, runtime, rounds = 7, log = () => {} }) {
  const all = [
    oursContender(MlsClient),
    tsmlsContender('ts-mls default', tsmls.defaultCryptoProvider),
    tsmlsContender('ts-mls pure JS', tsmls.nobleCryptoProvider),
  ];
  // A configuration the runtime cannot run (ts-mls's default needs WebCrypto X25519 and Ed25519,
  // which Chromium 102 lacks) is named with its error instead of measured.
  const contenders = [];
  const unavailable = [];
  for (const c of all) {
    log(`setting up ${c.name}`);
    try {
      await c.setup();
      contenders.push(c);
    } catch (e) {
      if (c === all[0]) throw e;
      unavailable.push(`  ${c.name}: cannot run here (${e instanceof Error ? e.message : String(e)})`);
    }
  }
  const samples = new Map(contenders.map((c) => [c.name, { cold: [], pair: [], commit: [], join: [], import: [] }]));
  // The first pairs run before the JavaScript and WebAssembly tiers have compiled the hot paths (a
  // WebCrypto contender has nothing to compile); they are shown on their own row, and the steady
  // rounds start once every contender has run WARM_PAIR_ROUNDS.
  for (const c of contenders) {
    samples.get(c.name).cold.push(await c.pair());
    for (let i = 1; i < WARM_PAIR_ROUNDS; i++) await c.pair();
  }
  log('warmed up');
  for (let r = 0; r < rounds; r++) {
    for (const c of contenders) {
      const s = samples.get(c.name);
      s.pair.push(await c.pair());
      const cj = await c.commitAndJoin();
      s.commit.push(cj.commit);
      s.join.push(cj.join);
      s.import.push(await c.importState());
    }
    log(`round ${r + 1}/${rounds}`);
  }
  const ops = [
    ['cold', `encrypt + decrypt 200 B, first ${PAIRS} after setup (cold, one run)`],
    ['pair', 'encrypt + decrypt 200 B (10 members)'],
    ['commit', `commit adding 1 member to ${BIG}`],
    ['join', `join a ${BIG}-member group from its Welcome`],
    ['import', `state import, ${STATE_GROUPS} groups`],
  ];
  const rows = ops.map(([key, op]) => ({ op, values: Object.fromEntries(contenders.map((c) => [c.name, median(samples.get(c.name)[key])])) }));
  const ours = contenders[0].name;
  const lines = [`MLS, ${runtime} (median of ${rounds} interleaved rounds, ms per operation; ×: how many times faster ours is)`];
  for (const row of rows) {
    const cells = contenders.map((c) => {
      const v = row.values[c.name];
      const ratio = c.name === ours ? '' : ` (×${(v / row.values[ours]).toFixed(1)})`;
      return `${c.name} ${v.toFixed(2)}${ratio}`;
    });
    lines.push(`  ${row.op.padEnd(52)} ${cells.join('   ')}`);
  }
  lines.push(...unavailable);
  return { runtime, rows, lines };
}

/**
 * Where our engine's time goes in a commit adding 1 member to a 250-member group and in the join
 * from its Welcome: the engine's crypto imports (`mlsCrypto`, timed by wrapping each one) against
 * everything else (tree and key-schedule work inside the module, copies across its boundary).
 * Medians of `rounds` runs; returns printable lines.
 */
export function runBreakdown({ MlsClient, mlsCrypto, runtime, rounds = 5 }) {
  const big = new MlsClient('big');
  big.createGroup(text('big'));
  const kps = Array.from({ length: BIG - 1 }, (_, i) => {
    const c = new MlsClient(`b${i}`);
    const kp = c.keyPackage();
    c.free();
    return kp;
  });
  big.addMembers(text('big'), pack(kps)).free();
  const original = { ...mlsCrypto };
  let calls = {};
  for (const [name, fn] of Object.entries(original)) {
    mlsCrypto[name] = (...args) => {
      const t = now();
      try {
        return fn(...args);
      } finally {
        const c = (calls[name] ??= { n: 0, ms: 0 });
        c.n++;
        c.ms += now() - t;
      }
    };
  }
  // A message pair in a small group, as the suite's pair figure measures it.
  const founder = new MlsClient('pf');
  founder.createGroup(text('p'));
  const others = Array.from({ length: 9 }, (_, i) => new MlsClient(`pm${i}`));
  const added = founder.addMembers(text('p'), pack(others.map((o) => o.keyPackage())));
  const reader = others[0];
  reader.join(added.welcome);
  added.free();
  others.slice(1).forEach((o) => o.free());
  const msg = new Uint8Array(200).fill(120);
  const runs = { encrypt: [], decrypt: [], commit: [], join: [] };
  try {
    for (let r = 0; r < rounds * 20; r++) {
      let wire;
      for (const [op, fn] of [
        ['encrypt', () => (wire = founder.encrypt(text('p'), msg))],
        ['decrypt', () => reader.decrypt(text('p'), wire)],
      ]) {
        calls = {};
        const t = now();
        fn();
        runs[op].push({ total: now() - t, calls });
      }
    }
    for (let r = 0; r < rounds; r++) {
      const joiner = new MlsClient(`bj${r}`);
      const kp = joiner.keyPackage();
      let add;
      for (const [op, fn] of [
        ['commit', () => (add = big.addMember(text('big'), kp))],
        ['join', () => joiner.join(add.welcome)],
      ]) {
        calls = {};
        const t = now();
        fn();
        runs[op].push({ total: now() - t, calls });
      }
      add.free();
      joiner.free();
    }
  } finally {
    Object.assign(mlsCrypto, original);
    big.free();
    founder.free();
    reader.free();
  }
  const lines = [`where the time goes, ${runtime} (ours, median of ${rounds} runs, ms)`];
  for (const [op, list] of Object.entries(runs)) {
    const names = [...new Set(list.flatMap((x) => Object.keys(x.calls)))];
    const parts = names
      .map((name) => ({ name, n: list[0].calls[name]?.n ?? 0, ms: median(list.map((x) => x.calls[name]?.ms ?? 0)) }))
      .sort((a, b) => b.ms - a.ms);
    const total = median(list.map((x) => x.total));
    const inCrypto = median(list.map((x) => Object.values(x.calls).reduce((a, c) => a + c.ms, 0)));
    lines.push(`  ${op.padEnd(7)} ${total.toFixed(3)} total, ${(total - inCrypto).toFixed(3)} inside the module; ` +
      parts.filter((p) => p.ms >= 0.005).map((p) => `${p.name} ${p.ms.toFixed(3)} (${p.n}×)`).join(', '));
  }
  return lines;
}
