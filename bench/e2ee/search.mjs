// Prints what the on-device search over encrypted channels costs with 10,000 cached messages, in
// real Chromium (the page's own index module, IndexedDB for its records): indexing them all, one
// new message, an edit and a deletion in a full index, reopening the index from its stored records
// and the cached texts (a page start), and queries of several kinds. Medians of several rounds.
//   node bench/e2ee/search.mjs [rounds] [messages]
import { fileURLToPath } from 'node:url';
import { createServer } from 'vite';
import { launchBrowser } from '../../e2e/lib/browser.mjs';

const rounds = Number(process.argv[2] ?? 15);
const count = Number(process.argv[3] ?? 10_000);
const root = fileURLToPath(new URL('../../client', import.meta.url));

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
    if (/^(on-device|  )/.test(m.text())) console.log(m.text());
  });
  await page.goto(origin + '/404.html', { timeout: 180000 });
  page.setDefaultTimeout(0);
  await page.evaluate(
    async ({ rounds, count }) => {
      const { LocalSearchIndex, IndexedDbRecordStore } = await import('/e2ee/searchIndex.ts');
      const { openTextDb } = await import('/e2ee/plaintextStore.ts');
      await new Promise((r) => {
        const q = indexedDB.deleteDatabase('tmh_mls');
        q.onsuccess = q.onerror = r;
      });
      const db = await openTextDb();
      const ms = (v) => v.toFixed(3).padStart(9) + ' ms';
      const median = (samples) => [...samples].sort((a, b) => a - b)[Math.floor(samples.length / 2)];
      // The page's clock is coarse (0.1 ms): quick steps are timed in batches and divided.
      let step = 0;
      const timeIt = (fn, batch = 1) => {
        fn(step++);
        const samples = [];
        for (let i = 0; i < rounds; i++) {
          const t = performance.now();
          for (let b = 0; b < batch; b++) fn(step++);
          samples.push((performance.now() - t) / batch);
        }
        return median(samples);
      };

      // Chat-like texts in the catalogues' languages: a few hundred common words, some rare ones.
      const common = ['raid', 'tonight', 'the', 'dragon', 'keep', 'gate', 'loot', 'heal', 'tank', 'ready', 'Straße', 'déjà', 'ёлка', 'сервер', '서버에서', '검색', 'guild', 'wyvern'];
      const han = '我们明天搜索消息加密频道服务器';
      const text = (i) => {
        const words = [];
        for (let w = 0; w < 12; w++) words.push(common[(i * 7 + w * 13) % common.length] + (w % 4 === 0 ? String(i % 500) : ''));
        if (i % 10 === 0) words.push(han.slice(i % 8, (i % 8) + 6));
        words.push('unique' + i);
        return words.join(' ');
      };
      const rec = (i) => ({
        id: String(i),
        channelId: 'c' + (i % 20),
        serverId: 's1',
        authorId: 'u' + (i % 30),
        authorName: 'Member ' + (i % 30),
        createdAt: new Date(Date.UTC(2026, 0, 1) + i * 60000).toISOString(),
        ct: 'ct' + i,
      });
      const cache = new Map();
      for (let i = 0; i < count; i++) cache.set('ct' + i, text(i));
      const channels = new Set(Array.from({ length: 20 }, (_, i) => 'c' + i));

      console.log(`on-device search, ${count} cached messages, ${rounds} rounds (medians)`);
      // Indexing everything, as a history read page by page would (records written in one go).
      const builds = [];
      let index;
      for (let r = 0; r < Math.max(3, Math.floor(rounds / 5)); r++) {
        const store = new IndexedDbRecordStore(db, 'bench' + r);
        const t = performance.now();
        index = await LocalSearchIndex.open(store, () => undefined);
        for (let i = 0; i < count; i++) index.upsert(rec(i), cache.get('ct' + i));
        builds.push(performance.now() - t);
        const w = performance.now();
        await index.settled();
        if (r === 0) console.log(`  records written to IndexedDB         ${ms(performance.now() - w)}`);
        if (r > 0) store.clear();
      }
      const build = median(builds);
      console.log(`  indexing all of them                 ${ms(build)}  (${((build * 1000) / count).toFixed(1)} µs a message)`);

      let next = count;
      console.log(`  one new message                      ${ms(timeIt(() => index.upsert(rec(next), text(next++)), 100))}`);
      console.log(`  one edit                             ${ms(timeIt((i) => index.upsert({ ...rec(i % count), ct: 'e' + i }, 'edited text number ' + i), 100))}`);
      let gone = 0;
      console.log(`  one deletion                         ${ms(timeIt(() => index.remove(String(gone++)), 100))}`);
      await index.settled();

      const opens = [];
      for (let r = 0; r < 3; r++) {
        const t = performance.now();
        const again = await LocalSearchIndex.open(new IndexedDbRecordStore(db, 'bench0'), (ct) => cache.get(ct));
        opens.push(performance.now() - t);
        if (r === 0) console.log(`  reopened holds                       ${String(again.size).padStart(8)} messages`);
      }
      console.log(`  reopening from the stored records    ${ms(median(opens))}  (a page start: read, then rebuilt in memory)`);

      const queries = [
        ['a common word', 'dragon'],
        ['one letter (every word start)', 'd'],
        ['a prefix', 'wyv'],
        ['two words', 'raid tonight'],
        ['a rare word', 'unique4242'],
        ['no match', 'zzzz'],
        ['accents folded', 'strasse deja'],
        ['Russian', 'елка'],
        ['Korean word start', '서버'],
        ['Chinese characters', '搜索'],
      ];
      for (const [name, q] of queries) {
        const n = index.search(q, { channels, limit: 50 }).length;
        console.log(`  query: ${(name + ' "' + q + '"').padEnd(38)}${ms(timeIt(() => index.search(q, { channels, limit: 50 }), 5))}  (${n} hits)`);
      }
      for (let r = 0; r < 3; r++) new IndexedDbRecordStore(db, 'bench' + r).clear();
      await new IndexedDbRecordStore(db, 'bench0').settled();
    },
    { rounds, count },
  );
} finally {
  await browser.close();
  await vite.close();
}
