// The updater against a local feed, with packages signed here by the minisign tool: the build's
// own development key (made in the build tree) and a stranger's key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BUILD, freePort, hostEnv, makeHome, sleep, startHost } from './harness.mjs';
import { pageSession, waitFor } from './cdp.mjs';

const DEV_KEY = join(BUILD, 'update-signing/dev.key');
let work, home, host, page, server, origin;
let feed = {};
const requests = [];
const packages = new Map();

function makePackage(name, marker, version) {
  const file = join(work, name);
  writeFileSync(file, `#!/bin/sh\necho "installed ${version}" > "${marker}"\n`, { mode: 0o755 });
  return file;
}

function sign(file, key, legacy = false) {
  execFileSync('minisign', ['-S', ...(legacy ? ['-l'] : []), '-s', key, '-m', file, '-x', `${file}.minisig`,
    '-t', 'tarnholm update'], { stdio: 'ignore' });
  return readFileSync(`${file}.minisig`).toString('base64');
}

function publish(version, platforms) {
  feed = { version, notes: `release ${version}`, pub_date: '2026-12-01T10:00:00Z', platforms };
}

function serve(name, file, bytes) {
  packages.set(`/pkg/${name}`, bytes ?? readFileSync(file));
  return `${origin}/pkg/${name}`;
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tarnholm-update-'));
  execFileSync('minisign', ['-G', '-W', '-p', join(work, 'stranger.pub'), '-s', join(work, 'stranger.key')], { stdio: 'ignore' });
  server = createServer((req, res) => {
    requests.push(req.url);
    if (req.url === '/updates/latest.json') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(typeof feed === 'string' ? feed : JSON.stringify(feed));
    } else if (packages.has(req.url)) {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      res.end(packages.get(req.url));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  origin = `http://127.0.0.1:${server.address().port}`;
  home = makeHome();
  const port = await freePort();
  host = startHost(hostEnv(home.home, port, { TARNHOLM_UPDATE_FEED: `${origin}/updates/latest.json` }));
  // A fresh profile lands on the sign-in page; wait for it so no navigation cuts a call short.
  page = await pageSession(port, /^\/login/, 30000);
  await waitFor('the bridge', () => page.eval('typeof __HOST_BRIDGE__ === "object" && document.readyState === "complete"'));
});

after(async () => {
  page?.close();
  await host?.stop();
  server?.close();
  home?.cleanup();
  rmSync(work, { recursive: true, force: true });
});

const check = () => page.eval(`__HOST_BRIDGE__.updater.check().then(r => ({ ok: r }), e => ({ error: e }))`);
const install = (handle) => page.eval(`__HOST_BRIDGE__.updater.downloadAndInstall(${handle}).then(r => ({ ok: r }), e => ({ error: e }))`);

test('the same or an older version is no update, and nothing is downloaded', async () => {
  assert.ok(existsSync(DEV_KEY), `the build's development key is missing at ${DEV_KEY}`);
  const file = makePackage('same.run', join(work, 'same-marker'), '0.3.40');
  for (const version of ['0.3.40', '0.3.39', '0.2.99']) {
    publish(version, { 'linux-x86_64': { url: serve('same.run', file), signature: sign(file, DEV_KEY) } });
    assert.deepEqual(await check(), { ok: null }, version);
  }
  assert.ok(!requests.some((r) => r.startsWith('/pkg/')));
  assert.deepEqual(await page.eval(`__HOST_BRIDGE__.updater.restart().then(() => 'restarted', e => e)`), 'restart is not available');
});

test('broken feeds and feeds without this platform fail the check', async () => {
  feed = 'not json';
  assert.match((await check()).error, /not a JSON object/);
  publish('0.3.41', { 'windows-x86_64-nsis': { url: `${origin}/pkg/x.exe`, signature: 'x' } });
  assert.match((await check()).error, /no package for linux-x86_64/);
});

test('a package signed with another key or altered after signing is never installed', async () => {
  const marker = join(work, 'bad-marker');
  const file = makePackage('bad.run', marker, '0.3.41');
  const cases = [
    ['stranger key', sign(file, join(work, 'stranger.key')), undefined],
    ['stranger key, legacy', sign(file, join(work, 'stranger.key'), true), undefined],
    ['altered bytes', sign(file, DEV_KEY), Buffer.concat([readFileSync(file), Buffer.from('rm -rf /tmp/x\n')])],
  ];
  for (const [what, signature, bytes] of cases) {
    publish('0.3.41', { 'linux-x86_64-appimage': { url: serve('bad.run', file, bytes), signature } });
    const offer = await check();
    assert.equal(offer.ok?.version, '0.3.41', what);
    const result = await install(offer.ok.handle);
    assert.match(result.error ?? '', /^update refused: /, what);
    await sleep(200);
    assert.ok(!existsSync(marker), what);
    assert.equal(host.child.exitCode, null, what);
  }
});

test('a newer package signed with the build key is installed and the host quits', async () => {
  const marker = join(work, 'good-marker');
  const file = makePackage('good.run', marker, '0.3.42');
  publish('0.3.42', { 'linux-x86_64': { url: serve('good.run', file), signature: sign(file, DEV_KEY) } });
  const offer = await check();
  assert.equal(offer.ok.version, '0.3.42');
  assert.equal(offer.ok.body, 'release 0.3.42');
  install(offer.ok.handle).catch(() => {});  // the host may be gone before it answers
  await waitFor('the installer to run', () => existsSync(marker), 15000);
  assert.equal(readFileSync(marker, 'utf8').trim(), 'installed 0.3.42');
  const result = await Promise.race([host.exited, sleep(15000).then(() => ({ code: 'still running' }))]);
  assert.deepEqual(result, { code: 0, signal: null });
});

test('the sign-in page asks for an update by itself and a signed newer release is installed', async () => {
  const marker = join(work, 'signin-marker');
  const file = makePackage('signin.run', marker, '0.3.43');
  publish('0.3.43', { 'linux-x86_64': { url: serve('signin.run', file), signature: sign(file, DEV_KEY) } });
  const fresh = makeHome();
  const other = startHost(hostEnv(fresh.home, await freePort(), { TARNHOLM_UPDATE_FEED: `${origin}/updates/latest.json` }));
  try {
    await waitFor('the installer started from the sign-in page', () => existsSync(marker), 30000);
    assert.equal(readFileSync(marker, 'utf8').trim(), 'installed 0.3.43');
    const result = await Promise.race([other.exited, sleep(15000).then(() => ({ code: 'still running' }))]);
    assert.deepEqual(result, { code: 0, signal: null });
  } finally {
    await other.stop();
    fresh.cleanup();
  }
});
