// Starts a real tarnholm-server on a free port with a fresh data directory.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const ROOT = resolve(new URL('../..', import.meta.url).pathname);
export const SERVER_BIN =
  process.env.TARNHOLM_SERVER_BIN || join(ROOT, 'build/native/server/tarnholm-server');
export const BUNDLE_DIR = process.env.TARNHOLM_BUNDLE_DIR || join(ROOT, 'client/dist');

/** `data`: a data folder shared with other processes, left in place by `stop`. */
export async function startServer({ extraArgs = [], env = {}, data: shared } = {}) {
  const data = shared ?? mkdtempSync(join(tmpdir(), 'tarnholm-data-'));
  const child = spawn(
    SERVER_BIN,
    // Suites sign up many accounts from one address; the per-address sign-up limit is for people.
    ['--listen', '127.0.0.1:0', '--data', data, '--bundle', BUNDLE_DIR, '--signups-per-hour', '0', ...extraArgs],
    { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const origin = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`server did not start:\n${log}`)), 15000);
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/[^/\s]+)/);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`server exited with ${code}:\n${log}`));
    });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
    if (!shared) rmSync(data, { recursive: true, force: true });
  };
  return { origin, data, child, stop, log: () => log };
}
