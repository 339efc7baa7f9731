// Builds the page bundle for one server origin. The bundle's server origin is fixed at build time,
// so a test that runs a server on a free port builds a bundle that points at that port.
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { ROOT } from './server.mjs';

const run = promisify(execFile);

export async function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

export async function buildBundleFor(origin) {
  const out = mkdtempSync(join(tmpdir(), 'tarnholm-bundle-'));
  await run(
    join(ROOT, 'node_modules/.bin/vite'),
    ['build', '--config', 'client/vite.config.ts', '--outDir', out, '--emptyOutDir', '--logLevel', 'error'],
    { cwd: ROOT, env: { ...process.env, VITE_SERVER_ORIGIN: origin }, maxBuffer: 1 << 24 },
  );
  return { dir: out, remove: () => rmSync(out, { recursive: true, force: true }) };
}

/** A server on a free port serving a bundle built for it; `options` adds flags and environment. */
export async function startServerWithBundle(startServer, options = {}) {
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const bundle = await buildBundleFor(origin);
  const server = await startServer({
    extraArgs: ['--listen', `127.0.0.1:${port}`, '--bundle', bundle.dir, ...(options.extraArgs ?? [])],
    env: options.env ?? {},
  });
  const stop = server.stop;
  server.stop = async () => {
    await stop();
    bundle.remove();
  };
  return server;
}
