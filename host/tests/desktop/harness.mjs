// Starts the real host under the test's X display (Xvfb) with a private home, and reads the
// X window tree the way a window manager would see it.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createServer } from 'node:net';

export const ROOT = resolve(new URL('../../..', import.meta.url).pathname);
export const BUILD = process.env.TARNHOLM_BUILD_DIR || join(ROOT, 'build/native');
export const HOST_BIN = process.env.TARNHOLM_HOST_BIN || join(BUILD, 'bin/tarnholm');
export const PROBE_BIN = join(BUILD, 'bin/tarnholm-x11-probe');

export async function freePort() {
  return new Promise((ok) => {
    const srv = createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'tarnholm-home-'));
  mkdirSync(join(home, 'run'), { mode: 0o700 });
  return { home, cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

export function hostEnv(home, port, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_RUNTIME_DIR: join(home, 'run'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: String(port),
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    ...extra,
  };
}

// Runs the host; `exited` resolves to {code, signal}.
export function startHost(env) {
  const child = spawn(HOST_BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
  return {
    child,
    exited,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}

export function x(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8' });
}

// Top-level windows: {id, name, cls, width, height, x, y}.
export function windows() {
  const out = x('xwininfo', ['-root', '-tree']);
  const list = [];
  for (const line of out.split('\n')) {
    const m = line.match(/^\s+(0x[0-9a-f]+) "([^"]*)": \(([^)]*)\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)/);
    if (m) {
      list.push({ id: m[1], name: m[2], cls: m[3], width: +m[4], height: +m[5], x: +m[8], y: +m[9] });
    }
  }
  return list;
}

export const mainWindow = () =>
  windows().find((w) => w.name === 'Tarnholm' && w.cls.includes('tarnholm') && w.width === 1280);
export const overlayWindow = () => windows().find((w) => w.name === 'Tarnholm Overlay');

export function mapState(id) {
  const m = x('xwininfo', ['-id', id]).match(/Map State: (\w+)/);
  return m ? m[1] : null;
}

export function probe(...args) {
  return x(PROBE_BIN, args).trim();
}

// A long-running probe mode; resolves `line(re)` when it prints a matching line.
export function probeProcess(...args) {
  const child = spawn(PROBE_BIN, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    out += d;
    for (const w of waiters.splice(0)) w();
  });
  return {
    child,
    output: () => out,
    async line(re, timeoutMs = 10000) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const m = out.match(re);
        if (m) return m;
        if (Date.now() > end) throw new Error(`probe ${args[0]} did not print ${re}; got:\n${out}`);
        await new Promise((r) => {
          waiters.push(r);
          setTimeout(r, 100);
        });
      }
    },
    stop() {
      child.kill('SIGTERM');
    },
  };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
