// The server's own outgoing connections over HTTPS: a throw-away certificate authority made here,
// an HTTPS media server and translator stand-in on loopback, and the real server binary trusting
// that authority through SSL_CERT_FILE. Anything it cannot verify is refused with a 502 that
// carries none of the upstream's words.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket, { WebSocketServer } from 'ws';

import { startServer } from './lib/server.mjs';
import { restClient, uniq } from './lib/rest.mjs';

const SECRET_WORDS = 'upstream-only words that must never reach a client';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

/** A CA, and certificates it signs for `names` (DNS:… / IP:…); plus one self-signed stranger. */
function makePki(dir) {
  openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Throw-away test CA',
    '-keyout', 'ca.key', '-out', 'ca.pem', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  const leaf = (name, san, signer) => {
    openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${name}`, '-keyout', `${name}.key`,
      '-out', `${name}.csr`], dir);
    writeFileSync(join(dir, `${name}.ext`), `subjectAltName=${san}\nextendedKeyUsage=serverAuth\n`);
    if (signer) {
      openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
        '-days', '2', '-extfile', `${name}.ext`, '-out', `${name}.pem`], dir);
    } else {
      openssl(['x509', '-req', '-in', `${name}.csr`, '-signkey', `${name}.key`, '-days', '2',
        '-extfile', `${name}.ext`, '-out', `${name}.pem`], dir);
    }
    return { key: readFileSync(join(dir, `${name}.key`)), cert: readFileSync(join(dir, `${name}.pem`)) };
  };
  return {
    good: leaf('good', 'DNS:localhost,IP:127.0.0.1', true),
    stranger: leaf('stranger', 'DNS:localhost,IP:127.0.0.1', false),
    wrongName: leaf('wrongname', 'DNS:media.invalid', true),
  };
}

/** An HTTPS media server and translator in one: /rtc/validate, a WebSocket echo on /rtc, /translate. */
async function upstream({ key, cert }) {
  const seen = [];
  const server = https.createServer({ key, cert }, (req, res) => {
    seen.push(`${req.method} ${req.url}`);
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (req.url.startsWith('/rtc/validate')) {
        res.writeHead(200, { 'content-type': 'text/plain' });
        return res.end(`valid ${SECRET_WORDS}`);
      }
      if (req.url === '/translate' && req.method === 'POST') {
        const q = JSON.parse(body);
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ translatedText: `[${q.target}] ${q.q}`, detectedLanguage: { language: 'en' } }));
      }
      if (req.url === '/languages') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify([{ code: 'de', name: 'German' }]));
      }
      res.writeHead(404);
      res.end(SECRET_WORDS);
    });
  });
  const wss = new WebSocketServer({ server, path: '/rtc' });
  wss.on('connection', (ws, req) => {
    seen.push(`WS ${req.url}`);
    ws.on('message', (m, binary) => ws.send(binary ? m : `echo ${m}`));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    port: server.address().port,
    seen,
    close: () => new Promise((ok) => { wss.close(); server.closeAllConnections(); server.close(ok); }),
  };
}

function wsRoundTrip(url) {
  return new Promise((ok, fail) => {
    const ws = new WebSocket(url);
    const timer = setTimeout(() => { ws.terminate(); fail(new Error('no answer')); }, 10000);
    ws.on('open', () => ws.send('hello'));
    ws.on('message', (m) => { clearTimeout(timer); ws.close(); ok(String(m)); });
    ws.on('unexpected-response', (_req, res) => { clearTimeout(timer); ok(`status ${res.statusCode}`); });
    ws.on('error', (e) => { clearTimeout(timer); fail(e); });
  });
}

describe('outgoing connections over TLS', () => {
  let dir, pki;
  const ups = {};
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'tarnholm-tls-'));
    pki = makePki(dir);
    for (const k of ['good', 'stranger', 'wrongName']) ups[k] = await upstream(pki[k]);
  });
  after(async () => {
    for (const u of Object.values(ups)) await u.close();
    rmSync(dir, { recursive: true, force: true });
  });

  async function serverFor(mediaHost, up) {
    const url = `https://${mediaHost}:${up.port}`;
    const s = await startServer({
      extraArgs: ['--media-url', url, '--translator-url', url, '--livekit-key', 'tlskey',
        '--livekit-secret', 'a-long-enough-secret-for-tls-tests'],
      env: { SSL_CERT_FILE: join(dir, 'ca.pem'), SSL_CERT_DIR: join(dir, 'none') },
    });
    const rest = restClient(() => s.origin);
    const me = await rest.registerUser(uniq('tls'));
    const guild = await rest.guildOf(me);
    const channels = await rest.api(`/servers/${guild.id}/channels`, { token: me.token });
    const voice = channels.find((c) => c.kind === 'voice');
    return { s, rest, me, voice };
  }

  test('a trusted HTTPS media server and translator: token, pass-through, WebSocket, translation', async () => {
    for (const host of ['localhost', '127.0.0.1']) {
      const { s, rest, me, voice } = await serverFor(host, ups.good);
      try {
        const t = await rest.api(`/channels/${voice.id}/voice-token`, { token: me.token, method: 'POST' });
        assert.ok(t.token.split('.').length === 3);
        const r = await fetch(`${s.origin}/livekit/rtc/validate?access_token=${t.token}`);
        assert.equal(r.status, 200);
        assert.match(await r.text(), /^valid /);
        assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
        assert.equal(await wsRoundTrip(`${s.origin.replace('http', 'ws')}/livekit/rtc?access_token=x`), 'echo hello');
        const tr = await rest.api('/translate', { token: me.token, method: 'POST', body: { q: 'hallo', target: 'de' } });
        assert.equal(tr.translated_text, '[de] hallo');
        const langs = await rest.api('/translate/languages', { token: me.token });
        assert.deepEqual(langs, [{ code: 'de', name: 'German' }]);
      } finally {
        await s.stop();
      }
    }
  });

  // A certificate from no trusted authority, and a trusted one for another name.
  for (const which of ['stranger', 'wrongName']) {
    test(`an upstream whose certificate does not verify (${which}) is refused`, async () => {
      const up = ups[which];
      const before = up.seen.length;
      const { s, rest, me } = await serverFor('localhost', up);
      try {
        const r = await fetch(`${s.origin}/livekit/rtc/validate`);
        assert.equal(r.status, 502);
        const body = await r.text();
        assert.ok(!body.includes(SECRET_WORDS), body);
        assert.match(body, /not trusted/);
        assert.equal(await wsRoundTrip(`${s.origin.replace('http', 'ws')}/livekit/rtc`), 'status 502');
        await assert.rejects(
          rest.api('/translate', { token: me.token, method: 'POST', body: { q: 'hallo', target: 'de' } }),
          (e) => /502/.test(e.message) && !e.message.includes(SECRET_WORDS));
        assert.deepEqual(await rest.api('/translate/languages', { token: me.token }), []);
        // Nothing was ever sent to it: the handshake failed first.
        assert.equal(up.seen.length, before);
        assert.match(s.log(), new RegExp(`localhost:${up.port}.*certificate not trusted`));
      } finally {
        await s.stop();
      }
    });
  }
});
