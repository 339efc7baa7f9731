// The Windows key source for real, under Wine on this display: a small Windows program arms F8
// from a second thread (the installation is queued to its message loop), xdotool holds the key
// long enough for auto-repeat and releases it, and the program must report exactly one press and
// one release. Needs the program built by mingw-w64 and Debian's wine (scripts/test.d installs
// both); without them this fails.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { BUILD, x } from './harness.mjs';

const EXE = join(BUILD, 'win32/hook_check.exe');
const PREFIX = join(BUILD, 'win32/wineprefix');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('the low-level hook reports one press and one release for a held key', { timeout: 300_000 }, async () => {
  assert.ok(existsSync(EXE), `${EXE} is missing (built by scripts/test.d/40-desktop-host.sh)`);
  mkdirSync(PREFIX, { recursive: true });
  const env = { ...process.env, WINEPREFIX: PREFIX, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
  const child = spawn('wine', [EXE], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((ok, fail) => {
    child.on('exit', (code) => ok(code));
    child.on('error', fail);
  });
  try {
    // A fresh prefix is created on the first run, which takes a while.
    const deadline = Date.now() + 240_000;
    while (!/^ready$/m.test(out)) {
      assert.ok(child.exitCode === null, `the program ended early: ${out}\n${err.slice(-2000)}`);
      assert.ok(Date.now() < deadline, `the hook was not installed in time: ${out}\n${err.slice(-2000)}`);
      await sleep(100);
    }
    const id = x('xdotool', ['search', '--name', '^tarnholm-hook-check$']).trim().split('\n')[0];
    x('xdotool', ['windowfocus', '--sync', id]);
    x('xdotool', ['keydown', 'F8']);
    await sleep(1500);
    x('xdotool', ['keyup', 'F8']);
    assert.equal(await exited, 0, err.slice(-2000));
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
  }
  const edges = out.match(/^edge .*$/gm);
  assert.deepEqual(edges, ['edge ptt true', 'edge ptt false'], out);
  const done = out.match(/^done press=(\d+) release=(\d+) raw_down=(\d+) raw_up=(\d+)$/m);
  assert.ok(done, out);
  const [press, release, rawDown, rawUp] = done.slice(1).map(Number);
  assert.deepEqual([press, release, rawUp], [1, 1, 1], out);
  // The key was held through auto-repeat: several key-downs arrived and were collapsed into one.
  assert.ok(rawDown > 1, `no auto-repeat reached the hook (raw_down=${rawDown}), so collapsing it went untested`);
});
