// Prints, for the sign-in page and the signed-in main page in two interface languages: the scripts
// the page fetches before it is ready to use (count, size, gzip size, and which language catalogues
// are among them), measured in a real browser with an empty cache; then the time from navigation to
// the shell showing the channel tree, with a warm server and a warm browser cache. Run after
// building (scripts/test builds build/native and client/dist):
//   node bench/ui/pages.mjs [rounds]
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { launchSharedBrowser } from '../../e2e/lib/browser.mjs';
import { startServerWithBundle } from '../../e2e/lib/bundle.mjs';
import { ROOT, startServer } from '../../e2e/lib/server.mjs';
import { announceSettings } from '../lib/settings.mjs';

const rounds = Number(process.argv[2] ?? 10);
announceSettings({ rounds });

const LANGUAGES = ['en', 'es', 'fr', 'de', 'pt', 'ru', 'zh', 'ko'];
// A text every catalogue holds in its own words: finding it in a fetched script shows that the
// script carries that language's catalogue.
const MARKERS = LANGUAGES.map((lang) => {
  const table = JSON.parse(readFileSync(join(ROOT, `client/core/i18n/${lang}.json`), 'utf8'));
  return [lang, Buffer.from(table['settings.interfaceLanguageHint'])];
});
const TREE = '[data-testid="channel-tree"] [data-channel="bench-hall"]';
const SIGN_IN = 'form input[type="password"]';

const server = await startServerWithBundle(startServer);
const browser = await launchSharedBrowser();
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
  const user = await api('/auth/register', undefined, {
    username: 'bench',
    password: 'bench password 1',
    display_name: 'Bench',
    preferred_language: null,
  });
  const { server: guild } = await api('/servers', user.access_token, { name: 'Bench Keep' });
  for (const [name, kind] of [['bench-hall', 'text'], ['bench-raids', 'text'], ['Bench Tavern', 'voice']]) {
    await api(`/servers/${guild.id}/channels`, user.access_token, { name, kind, e2ee: false });
  }

  // A fresh context per scene: empty cache, no service worker (its install would fetch the whole
  // shell and blur what the page itself needs), the language and session seeded before any script.
  async function scene(label, path, ready, lang, signedIn) {
    const context = await browser.newContext({ serviceWorkers: 'block' });
    await context.addInitScript(
      ([l, a, r]) => {
        localStorage.setItem('tmh_ui_lang', l);
        if (a) {
          localStorage.setItem('tmh_access', a);
          localStorage.setItem('tmh_refresh', r);
        }
      },
      [lang, signedIn ? user.access_token : '', signedIn ? user.refresh_token : ''],
    );
    const page = await context.newPage();
    const bodies = [];
    let open = true;
    page.on('requestfinished', (request) => {
      if (!open || !/\.js(\?|$)/.test(new URL(request.url()).pathname)) return;
      bodies.push(
        request
          .response()
          .then((res) => res?.body())
          .catch(() => undefined),
      );
    });
    await page.goto(`${server.origin}${path}`);
    await page.locator(ready).first().waitFor();
    open = false;
    const files = (await Promise.all(bodies)).filter(Boolean);
    await context.close();
    const raw = files.reduce((n, f) => n + f.length, 0);
    const gz = files.reduce((n, f) => n + gzipSync(f, { level: 9 }).length, 0);
    const catalogues = MARKERS.filter(([, marker]) => files.some((f) => f.includes(marker))).map(([l]) => l);
    console.log(
      `${label} (${lang}): ${files.length} scripts, ${(raw / 1024).toFixed(1)} KiB, gzip ${(gz / 1024).toFixed(1)} KiB; catalogues fetched: ${catalogues.join(' ') || 'none'}`,
    );
  }
  for (const lang of ['en', 'de']) {
    await scene('sign-in page', '/login', SIGN_IN, lang, false);
    await scene('main page, signed in', '/', TREE, lang, true);
  }

  const context = await browser.newContext();
  const page = await context.newPage();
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
    await page.locator(TREE).first().waitFor();
    if (i > 0) times.push(Date.now() - t0); // the first round only warms server and cache
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`time to channel tree (warm): median ${median} ms, best ${times[0]} ms, worst ${times.at(-1)} ms over ${times.length} loads`);
} finally {
  await browser.close();
  await server.stop();
}
