// Prints: the gzip size of the scripts each page loads (its entry and every chunk it preloads),
// and the time from navigation to the shell showing the channel tree, with a warm server and a
// warm browser cache. Run after building (scripts/test builds build/native and client/dist):
//   node bench/ui/pages.mjs [rounds]
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { launchBrowser } from '../../e2e/lib/browser.mjs';
import { startServerWithBundle } from '../../e2e/lib/bundle.mjs';
import { BUNDLE_DIR, startServer } from '../../e2e/lib/server.mjs';
import { announceSettings } from '../lib/settings.mjs';

const rounds = Number(process.argv[2] ?? 10);
announceSettings({ rounds });

function pageScripts(dir, html) {
  const text = readFileSync(join(dir, html), 'utf8');
  const refs = [...text.matchAll(/<(?:script[^>]*\ssrc|link[^>]*rel="modulepreload"[^>]*\shref)="([^"]+\.js)"/g)].map((m) => m[1]);
  return [...new Set(refs)].map((ref) => readFileSync(join(dir, ref.replace(/^\//, ''))));
}
for (const [page, html] of [
  ['sign-in', 'login.html'],
  ['main', 'index.html'],
]) {
  const files = pageScripts(BUNDLE_DIR, html);
  const raw = files.reduce((n, f) => n + f.length, 0);
  const gz = files.reduce((n, f) => n + gzipSync(f, { level: 9 }).length, 0);
  console.log(`${page} page scripts: ${files.length} files, ${(raw / 1024).toFixed(1)} KiB, gzip ${(gz / 1024).toFixed(1)} KiB`);
}

const server = await startServerWithBundle(startServer);
const browser = await launchBrowser();
try {
  const api = async (path, token, body) => {
    const res = await fetch(`${server.origin}/api${path}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
    return res.json();
  };
  let user;
  try {
    user = await api('/auth/register', undefined, {
      username: 'bench',
      password: 'bench password 1',
      display_name: 'Bench',
      preferred_language: null,
    });
    const { server: guild } = await api('/servers', user.access_token, { name: 'Bench Keep' });
    for (const [name, kind] of [['bench-hall', 'text'], ['bench-raids', 'text'], ['Bench Tavern', 'voice']]) {
      await api(`/servers/${guild.id}/channels`, user.access_token, { name, kind, e2ee: false });
    }
  } catch (e) {
    console.log(`time to channel tree: skipped, the server cannot set up the scene (${e.message})`);
    process.exit(0);
  }
  const page = await browser.context.newPage();
  await page.goto(`${server.origin}/login`);
  await page.evaluate(
    ([a, r]) => {
      localStorage.setItem('tmh_access', a);
      localStorage.setItem('tmh_refresh', r);
    },
    [user.access_token, user.refresh_token],
  );
  const times = [];
  for (let i = 0; i <= rounds; i++) {
    const t0 = Date.now();
    await page.goto(`${server.origin}/`);
    await page.locator('[data-testid="channel-tree"] [data-channel="bench-hall"]').first().waitFor();
    if (i > 0) times.push(Date.now() - t0); // the first round only warms server and cache
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`time to channel tree (warm): median ${median} ms, best ${times[0]} ms, worst ${times.at(-1)} ms over ${times.length} loads`);
} finally {
  await browser.close();
  await server.stop();
}
