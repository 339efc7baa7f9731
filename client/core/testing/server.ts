// Starts the real reference server binary for integration tests: a fresh data directory unless one
// is given (a restart reuses it, and the port), stopped with SIGTERM.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(fileURLToPath(new URL('../../..', import.meta.url)));
export const SERVER_BIN =
  process.env.TARNHOLM_SERVER_BIN || join(ROOT, 'build/native/server/tarnholm-server');

export interface RunningServer {
  origin: string;
  port: number;
  data: string;
  child: ChildProcess;
  log(): string;
  /** stops the process; the data directory stays for a restart */
  stop(): Promise<void>;
}

export function makeDataDir(): string {
  return mkdtempSync(join(tmpdir(), 'tarnholm-core-'));
}

export function removeDataDir(dir: string): void {
  rmSync(dir, { recursive: true, force: true });
}

export async function startServer(data: string, port = 0): Promise<RunningServer> {
  // Fixtures sign up many accounts from one address.
  const args = ['--listen', `127.0.0.1:${port}`, '--data', data, '--signups-per-hour', '0'];
  const bundle = join(ROOT, 'client/dist');
  if (existsSync(bundle)) args.push('--bundle', bundle);
  const child = spawn(SERVER_BIN, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr!.on('data', (d) => (log += d));
  const origin = await new Promise<string>((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`server did not start:\n${log}`)), 15000);
    let out = '';
    child.stdout!.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/[^/\s]+)/.exec(out);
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
  return {
    origin,
    port: Number(new URL(origin).port),
    data,
    child,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await gone;
      }
    },
  };
}
