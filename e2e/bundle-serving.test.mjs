import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { request } from 'node:http';
import { launchBrowser } from './lib/browser.mjs';
import { startServer } from './lib/server.mjs';

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

// Sends the path exactly as written: fetch() and browsers would resolve the dot segments first.
function rawGet(origin, path) {
  const url = new URL(origin);
  return new Promise((ok, fail) => {
    const req = request({ host: url.hostname, port: url.port, path, method: 'GET' }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => ok({ status: res.statusCode, type: res.headers['content-type'], body }));
    });
    req.on('error', fail);
    req.end();
  });
}

test('the sign-in page opens in Chromium', async () => {
  const { context, close } = await launchBrowser();
  try {
    const page = await context.newPage();
    const res = await page.goto(`${server.origin}/login`);
    assert.equal(res.status(), 200);
    await page.locator('main[data-page="login"]').waitFor();
    assert.equal(await page.locator('input[name="password"]').count(), 1);
  } finally {
    await close();
  }
});

test('pages, fallbacks and content types', async () => {
  const cases = [
    ['/', 'text/html'],
    ['/login', 'text/html'],
    ['/overlay', 'text/html'],
    ['/no/such/page', 'text/html'],
    ['/assets/README.txt', 'text/plain'],
  ];
  const index = await rawGet(server.origin, '/index.html');
  for (const [path, type] of cases) {
    const res = await rawGet(server.origin, path);
    assert.equal(res.status, 200, path);
    assert.match(res.type, new RegExp(type), path);
  }
  assert.equal((await rawGet(server.origin, '/no/such/page')).body, index.body);
  assert.notEqual((await rawGet(server.origin, '/login')).body, index.body);
});

test('paths that climb out of the bundle never read outside it', async () => {
  for (const path of ['/../../../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/static/..%2f..%2f..%2fetc%2fpasswd']) {
    const res = await rawGet(server.origin, path);
    assert.ok(!res.body.includes('root:'), path);
    assert.notEqual(res.status, 200, path);
  }
});
