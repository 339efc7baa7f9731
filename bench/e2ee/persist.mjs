// Prints what the key manager's persistence costs as an account grows, measured in real Chromium
// (the engine's WebAssembly build, the page's own base64 and localStorage): `save` (engine export,
// base64, store write) at 10, 50 and 200 groups of five members, `persistPt` (the whole plaintext
// cache as JSON, store write) at 1,000 and 10,000 cached texts, and the full cost of one message
// (encrypt or decrypt with both writes) in such a busy account.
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
  await page.goto(origin + '/404.html');
  await page.evaluate(async (rounds) => {
    const { GroupKeyManager, stateKey, plaintextKey } = await import('/e2ee/keyManager.ts');
    const { encodeBase64 } = await import('/e2ee/base64.ts');
    const mls = await import('/e2ee/mls/ts/mls.ts');
    await mls.loadMls();
    const engine = { MlsClient: mls.MlsClient };
    localStorage.clear();

    const timeIt = (fn, n = rounds) => {
      fn(); // warm
      const samples = [];
      for (let i = 0; i < n; i++) {
        const t = performance.now();
        fn();
        samples.push(performance.now() - t);
      }
      samples.sort((a, b) => a - b);
      return { median: samples[Math.floor(samples.length / 2)], max: samples[samples.length - 1] };
    };
    const ms = (v) => v.toFixed(2).padStart(7) + ' ms';
    const kib = (n) => (n / 1024).toFixed(0).padStart(5) + ' KiB';
    const stored = (key) => localStorage.getItem(key)?.length ?? 0;

    const enc = new TextEncoder();
    const km = await GroupKeyManager.load('1001', { api: {}, engine: async () => engine });
    const peers = ['2001', '2002', '2003', '2004'].map((id) => new engine.MlsClient(id));
    const sample = 'Raid night moved to Thursday 20:00 server time, bring flasks and repair gold.';

    let groups = 0;
    console.log('save (export + base64 + localStorage write), groups of 5 members:');
    for (const target of [10, 50, 200]) {
      while (groups < target) {
        const gid = enc.encode('ch' + groups);
        km.createGroup(gid);
        km.addMembers(gid, peers.map((p) => p.keyPackage()));
        km.encryptMessage('ch' + groups, sample);
        groups++;
      }
      const t = timeIt(() => km.save());
      const ex = timeIt(() => km.client.export());
      const blob = km.client.export();
      const b64 = timeIt(() => encodeBase64(blob));
      console.log(
        `  ${String(target).padStart(4)} groups: state ${kib(stored(stateKey('1001')))}  median ${ms(t.median)}  max ${ms(t.max)}` +
          `  (engine export ${ms(ex.median)}, base64 ${ms(b64.median)})`,
      );
    }

    console.log('persistPt (whole cache as JSON + localStorage write):');
    for (const target of [1000, 10000]) {
      let i = km.ptCache.size;
      while (km.ptCache.size < target) {
        // keys shaped like real ones: the base64 of an application message of about this size
        km.ptCache.set(btoa(String(i++).padStart(190, 'x')), sample);
      }
      const t = timeIt(() => km.persistPt());
      const json = JSON.stringify(Object.fromEntries(km.ptCache)).length;
      const kept = stored(plaintextKey('1001'));
      console.log(
        `  ${String(target).padStart(6)} texts: cache ${kib(json)}  median ${ms(t.median)}  max ${ms(t.max)}` +
          (kept === json ? '' : `  NOT in localStorage (quota): kept ${kib(kept)}`),
      );
    }

    console.log(`one message at ${groups} groups and ${km.ptCache.size} cached texts:`);
    const e = timeIt(() => km.encryptMessage('ch7', sample));
    console.log(`  encryptMessage (encrypt + save + persistPt): median ${ms(e.median)}  max ${ms(e.max)}`);
    const reader = peers[0];
    const gid = enc.encode('read');
    km.createGroup(gid);
    const { welcome } = km.addMembers(gid, [reader.keyPackage()]);
    reader.join(welcome);
    const incoming = Array.from({ length: rounds + 1 }, (_, i) => reader.encrypt(gid, enc.encode(sample + i)));
    let k = 0;
    const d = timeIt(() => km.decryptMessage('read', incoming[k++]));
    console.log(`  decryptMessage (decrypt + save + persistPt): median ${ms(d.median)}  max ${ms(d.max)}`);
    const c = timeIt(() => km.decryptMessage('read', incoming[0]));
    console.log(`  decryptMessage served from the cache:        median ${ms(c.median)}`);
    const s = timeIt(() => km.save());
    const p = timeIt(() => km.persistPt());
    console.log(`  of which save ${ms(s.median)}, persistPt ${ms(p.median)}`);
    // The cache is never pruned: find where the page's localStorage stops taking it (the store
    // then keeps it in memory only, and a restart loses what was decrypted since).
    let i = km.ptCache.size;
    for (;;) {
      for (let n = 0; n < 2000; n++) km.ptCache.set(btoa(String(i++).padStart(190, 'x')), sample);
      km.persistPt();
      if (stored(plaintextKey('1001')) === 0 || km.ptCache.size >= 60000) break;
      if (localStorage.getItem(plaintextKey('1001')).length !== JSON.stringify(Object.fromEntries(km.ptCache)).length) break;
    }
    console.log(
      stored(plaintextKey('1001')) === 0 || km.ptCache.size < 60000
        ? `  localStorage refuses the cache at about ${km.ptCache.size} texts (state ${kib(stored(stateKey('1001')))} beside it)`
        : `  localStorage still takes the cache at ${km.ptCache.size} texts`,
    );
    for (const peer of peers) peer.free();
    km.free();
    localStorage.clear();
  }, rounds);
} finally {
  await browser.close();
  await vite.close();
}
