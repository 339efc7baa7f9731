// Prints what the key manager's persistence costs as an account grows, measured in real Chromium
// (the engine's WebAssembly build with libsodium, the page's own base64, localStorage for the
// engine state's records and IndexedDB for the plaintext cache): the state write after a message
// (one group's record) against writing the whole state as one entry (how it was kept before), at
// 10, 50 and 200 groups of five members, one message (encrypt or decrypt with its writes) at 200 groups and 10,000
// cached texts, a burst of decryptions in one turn, loading and migrating the cache.
//   node bench/e2ee/persist.mjs [rounds]
// Needs the wasm build in client/e2ee/mls/dist (the wasm preset of scripts/test makes it).
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { createServer } from 'vite';
import { launchBrowser } from '../../e2e/lib/browser.mjs';

const rounds = Number(process.argv[2] ?? 15);
const root = fileURLToPath(new URL('../../client', import.meta.url));
if (!existsSync(`${root}/e2ee/mls/dist/tarnholm_mls.wasm`)) {
  console.log('not measured: the MLS engine has not been built (client/e2ee/mls/dist/tarnholm_mls.wasm)');
  process.exit(0);
}

const vite = await createServer({
  configFile: false,
  root,
  logLevel: 'error',
  server: { host: '127.0.0.1', port: 0, hmr: false },
});
await vite.listen();
const origin = vite.resolvedUrls.local[0].replace(/\/$/, '');
const browser = await launchBrowser();

try {
  const page = await browser.context.newPage();
  page.on('console', (m) => {
    if (/^\s/.test(m.text()) || /:$/.test(m.text())) console.log(m.text());
  });
  await page.goto(origin + '/404.html', { timeout: 180000 });
  page.setDefaultTimeout(0);
  await page.evaluate(async (rounds) => {
    const { GroupKeyManager, stateKey, plaintextKey } = await import('/e2ee/keyManager.ts');
    const { encodeBase64 } = await import('/e2ee/base64.ts');
    const mls = await import('/e2ee/mls/ts/mls.ts');
    await mls.loadMls();
    const engine = { MlsClient: mls.MlsClient };
    localStorage.clear();
    await new Promise((r) => { const q = indexedDB.deleteDatabase("tmh_mls"); q.onsuccess = q.onerror = r; });

    // fn may return its own measured part (ms) when it does work that is not to be timed
    const timeIt = (fn, n = rounds) => {
      fn(); // warm
      const samples = [];
      for (let i = 0; i < n; i++) {
        const t = performance.now();
        const own = fn();
        samples.push(typeof own === 'number' ? own : performance.now() - t);
      }
      samples.sort((a, b) => a - b);
      return { median: samples[Math.floor(samples.length / 2)], max: samples[samples.length - 1] };
    };
    const ms = (v) => v.toFixed(2).padStart(7) + ' ms';
    const kib = (n) => (n / 1024).toFixed(0).padStart(5) + ' KiB';

    const enc = new TextEncoder();
    const uid = '1001';
    let km = await GroupKeyManager.load(uid, { api: {}, engine: async () => engine });
    const peers = ['2001', '2002', '2003', '2004'].map((id) => new engine.MlsClient(id));
    const sample = 'Raid night moved to Thursday 20:00 server time, bring flasks and repair gold.';
    const fakeKey = (i) => btoa(String(i).padStart(190, 'x'));
    const addTexts = async (target) => {
      let i = km.ptCache.size;
      while (km.ptCache.size < target) {
        const key = fakeKey(i++);
        km.ptCache.set(key, sample);
        km.ptPending.push([key, sample]);
      }
      await km.settled();
    };

    let groups = 0;
    const recordsSize = () => {
      let n = 0;
      for (let i = 0; i < localStorage.length; i++) {
        const key = localStorage.key(i);
        if (key.startsWith(stateKey(uid))) n += localStorage.getItem(key).length;
      }
      return n;
    };
    console.log('state write after a message in one group (engine records + base64 + localStorage), groups of 5 members:');
    for (const target of [10, 50, 200]) {
      while (groups < target) {
        const gid = enc.encode('ch' + groups);
        km.createGroup(gid);
        km.addMembers(gid, peers.map((p) => p.keyPackage()));
        km.encryptMessage('ch' + groups, sample);
        groups++;
      }
      km.flush();
      const gid = enc.encode('ch3');
      // the encryption itself is outside the timed part: what is measured is the write it causes
      const one = timeIt(() => {
        km.client.encrypt(gid, enc.encode(sample));
        const t = performance.now();
        km.saveNow();
        return performance.now() - t;
      });
      const whole = timeIt(() => localStorage.setItem('tmh_bench_whole', encodeBase64(km.client.export())));
      localStorage.removeItem('tmh_bench_whole');
      console.log(
        `  ${String(target).padStart(4)} groups (${kib(recordsSize())} stored): one group's record median ${ms(one.median)}  max ${ms(one.max)}` +
          `   | whole state as one entry (before) median ${ms(whole.median)}  max ${ms(whole.max)}`,
      );
    }
    await addTexts(10000);
    console.log(`one message at ${groups} groups and ${km.ptCache.size} cached texts (what the message's own turn costs):`);
    const e = timeIt(() => {
      km.encryptMessage('ch7', sample);
      km.flush();
    });
    console.log(`  encryptMessage (encrypt, state write, cache record queued): median ${ms(e.median)}  max ${ms(e.max)}`);
    const reader = peers[0];
    const gid = enc.encode('read');
    km.createGroup(gid);
    const { welcome } = km.addMembers(gid, [reader.keyPackage()]);
    reader.join(welcome);
    km.flush();
    const incoming = Array.from({ length: rounds + 52 }, (_, i) => reader.encrypt(gid, enc.encode(sample + i)));
    let k = 0;
    const d = timeIt(() => {
      km.decryptMessage('read', incoming[k++]);
      km.flush();
    });
    console.log(`  decryptMessage (decrypt, cache record queued; state within 1 s): median ${ms(d.median)}  max ${ms(d.max)}`);
    const c = timeIt(() => km.decryptMessage('read', incoming[0]));
    console.log(`  decryptMessage served from the cache:                       median ${ms(c.median)}`);
    let t0 = performance.now();
    await km.settled();
    console.log(`  IndexedDB catching up after those (off the event loop's turn): ${ms(performance.now() - t0)}`);
    t0 = performance.now();
    for (let n = 0; n < 50; n++) km.decryptMessage('read', incoming[k++]);
    km.flush();
    const burst = performance.now() - t0;
    console.log(`  a history of 50 new messages decrypted in one turn: ${ms(burst)} (${ms(burst / 50)} each, state written once, later)`);
    await km.settled();

    // A restart: the cache comes back from IndexedDB.
    km.free();
    t0 = performance.now();
    km = await GroupKeyManager.load(uid, { api: {}, engine: async () => engine });
    console.log(`  load at ${groups} groups with ${km.ptCache.size} texts (state import + cache read): ${ms(performance.now() - t0)}`);
    t0 = performance.now();
    engine.MlsClient.importState(km.client.export()).free();
    console.log(`  of which state import alone: ${ms(performance.now() - t0)}`);
    km.free();

    // An account from before: its cache in one local-storage entry, moved over once.
    const other = '1002';
    const old = {};
    for (let n = 0; n < 10000; n++) old[fakeKey(n)] = sample;
    localStorage.setItem(plaintextKey(other), JSON.stringify(old));
    t0 = performance.now();
    const migrated = await GroupKeyManager.load(other, { api: {}, engine: async () => engine });
    console.log(
      `  migration of an old 10,000-text entry: ${ms(performance.now() - t0)}; ${migrated.ptCache.size} texts kept, ` +
        `old entry ${localStorage.getItem(plaintextKey(other)) === null ? 'removed' : 'STILL THERE'}`,
    );
    migrated.free();
    for (const peer of peers) peer.free();
    localStorage.clear();
    indexedDB.deleteDatabase('tmh_mls');
  }, rounds);
} finally {
  await browser.close();
  await vite.close();
}
