#!/usr/bin/env node
// Development media server. Usage:
//   node media/server.mjs --listen 127.0.0.1:7880 --key KEY --secret-file FILE [--stats] [--quiet]
// The key and secret may also come from TARNHOLM_LIVEKIT_KEY / TARNHOLM_LIVEKIT_SECRET. It prints
// "media server listening on http://HOST:PORT" once it accepts connections.
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { MediaServer } from './lib/sfu.mjs';

const { values } = parseArgs({
  options: {
    listen: { type: 'string', default: '127.0.0.1:7880' },
    key: { type: 'string' },
    'secret-file': { type: 'string' },
    stats: { type: 'boolean', default: false },
    quiet: { type: 'boolean', default: false },
  },
});

function fail(message) {
  console.error(`media server: ${message}`);
  process.exit(2);
}

const apiKey = values.key || process.env.TARNHOLM_LIVEKIT_KEY || '';
// The secret is read from a file or the environment, never from the command line (visible to
// every user of the machine in the process list).
let apiSecret = process.env.TARNHOLM_LIVEKIT_SECRET || '';
if (values['secret-file']) {
  try {
    apiSecret = readFileSync(values['secret-file'], 'utf8').trim();
  } catch (e) {
    fail(`cannot read the secret file: ${e.message}`);
  }
}
if (!apiKey || !apiSecret) fail('an API key (--key) and secret (--secret-file) are required');

const m = /^(.*):(\d+)$/.exec(values.listen);
if (!m) fail(`--listen wants HOST:PORT, not ${values.listen}`);
const host = m[1] || '127.0.0.1';

const stamp = () => new Date().toISOString();
const log = values.quiet ? () => {} : (...a) => console.log(stamp(), ...a);
// Whatever a client manages to make throw is a bug to fix, but never a reason to end every call in
// progress: it is logged and the server keeps serving.
process.on('uncaughtException', (e) => console.error(stamp(), 'media server: uncaught:', e?.stack ?? e));
process.on('unhandledRejection', (e) => console.error(stamp(), 'media server: unhandled rejection:', e?.stack ?? e));

const server = new MediaServer({
  apiKey,
  apiSecret,
  log,
  stats: values.stats,
  hostAddresses: host === '0.0.0.0' ? [] : [host],
});

server.listen(Number(m[2]), host).then(
  (port) => console.log(`media server listening on http://${host}:${port}`),
  (e) => fail(`cannot listen on ${values.listen}: ${e.message}`),
);

let stopping = false;
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    if (stopping) return;
    stopping = true;
    log('shutting down');
    server.close().finally(() => process.exit(0));
    setTimeout(() => process.exit(0), 3000).unref();
  });
}
