// Prints what the key manager's persistence costs as an account grows: `save` (engine export,
// base64, store write) at 10, 50 and 200 groups, `persistPt` (the whole plaintext cache as JSON,
// store write) at 1,000 and 10,000 cached texts, and the full cost of one message (encrypt or
// decrypt with both writes) in a busy account. Uses the real MLS engine (WebAssembly under Node);
// the store is the client's local store over an in-memory Web Storage.
//   node bench/e2ee/persist.mjs [rounds]
import { fileURLToPath } from 'node:url';
import { createServer } from 'vite';

const rounds = Number(process.argv[2] ?? 20);
const root = fileURLToPath(new URL('../../client', import.meta.url));
const vite = await createServer({
  configFile: false,
  root,
  logLevel: 'error',
  appType: 'custom',
  server: { middlewareMode: true, hmr: false },
  optimizeDeps: { noDiscovery: true, include: [] },
});

class MapStorage {
  map = new Map();
  getItem(k) {
    return this.map.get(k) ?? null;
  }
  setItem(k, v) {
    this.map.set(k, v);
  }
  removeItem(k) {
    this.map.delete(k);
  }
}

function timeIt(fn, n = rounds) {
  fn(); // warm
  const samples = [];
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    fn();
    samples.push(performance.now() - t);
  }
  samples.sort((a, b) => a - b);
  return { median: samples[Math.floor(samples.length / 2)], max: samples[samples.length - 1] };
}

const ms = (v) => v.toFixed(2).padStart(7) + ' ms';
const kib = (n) => (n / 1024).toFixed(0).padStart(6) + ' KiB';

try {
  const { LocalStore } = await vite.ssrLoadModule('/core/storage.ts');
  const { GroupKeyManager, stateKey, plaintextKey } = await vite.ssrLoadModule('/e2ee/keyManager.ts');
  const { loadNodeEngine } = await vite.ssrLoadModule('/e2ee/testing/engine.ts');
  let engine;
  try {
    engine = await loadNodeEngine();
  } catch (e) {
    console.log('not measured: ' + e.message);
    process.exitCode = 0;
  }
  if (engine) {
    const enc = new TextEncoder();
    const storage = new MapStorage();
    const store = new LocalStore(storage, () => null);
    const api = {}; // no server row is used by what is measured here
    const km = await GroupKeyManager.load('1001', { store, api, engine: async () => engine });
    // peers: four other members in every group, so each group has a realistic tree
    const peers = ['2001', '2002', '2003', '2004'].map((id) => new engine.MlsClient(id));
    const sample = 'Raid night moved to Thursday 20:00 server time, bring flasks and repair gold.';

    let groups = 0;
    console.log('save (export + base64 + store write) by number of groups of 5 members:');
    for (const target of [10, 50, 200]) {
      while (groups < target) {
        const gid = enc.encode('ch' + groups);
        km.createGroup(gid);
        km.addMembers(gid, peers.map((p) => p.keyPackage()));
        km.encryptMessage('ch' + groups, sample);
        groups++;
      }
      const t = timeIt(() => km.save());
      const size = storage.map.get(stateKey('1001')).length;
      console.log(`  ${String(target).padStart(4)} groups: state ${kib(size)}  median ${ms(t.median)}  max ${ms(t.max)}`);
    }

    console.log('persistPt (whole cache as JSON + store write) by number of cached texts:');
    for (const target of [1000, 10000]) {
      let i = km.ptCache.size;
      while (km.ptCache.size < target) {
        // keys shaped like real ones: base64 of an application message of this size
        km.ptCache.set(Buffer.from(enc.encode(String(i++).padStart(180, 'x'))).toString('base64'), sample);
      }
      const t = timeIt(() => km.persistPt());
      const size = storage.map.get(plaintextKey('1001')).length;
      console.log(`  ${String(target).padStart(6)} texts: cache ${kib(size)}  median ${ms(t.median)}  max ${ms(t.max)}`);
    }

    console.log(`one message at ${groups} groups and ${km.ptCache.size} cached texts:`);
    const t = timeIt(() => km.encryptMessage('ch7', sample));
    console.log(`  encryptMessage (encrypt + save + persistPt): median ${ms(t.median)}  max ${ms(t.max)}`);
    const reader = peers[0];
    // the reader needs the group: join from a Welcome of a fresh group that has it as member
    const gid = enc.encode('read');
    km.createGroup(gid);
    const { welcome } = km.addMembers(gid, [reader.keyPackage()]);
    reader.join(welcome);
    const incoming = Array.from({ length: rounds + 1 }, (_, i) => reader.encrypt(gid, enc.encode(sample + i)));
    let k = 0;
    const d = timeIt(() => km.decryptMessage('read', incoming[k++]), rounds);
    console.log(`  decryptMessage (decrypt + save + persistPt):  median ${ms(d.median)}  max ${ms(d.max)}`);
    const cached = timeIt(() => km.decryptMessage('read', incoming[0]));
    console.log(`  decryptMessage served from the cache:         median ${ms(cached.median)}`);
    const s = timeIt(() => km.save());
    const p = timeIt(() => km.persistPt());
    console.log(`  of which save ${ms(s.median)}, persistPt ${ms(p.median)}`);
    for (const peer of peers) peer.free();
    km.free();
  }
} finally {
  await vite.close();
}
