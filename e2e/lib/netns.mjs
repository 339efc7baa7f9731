// WebRTC in a test must never touch the machine's own interfaces: a test file runs itself again
// inside a user and network namespace and reports what the inner run did.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { reportProblem } from '../../scripts/lib/suite-report.mjs';

/**
 * Inside the namespace (`mark` set) runs `suite`; outside, registers one test `name` that re-runs the
 * file `url` there after the shell commands `setup` (loopback is always brought up first) and fails
 * unless every test of the inner run ran and passed: a skipped, todo or cancelled test, or a run of
 * none, fails it as it fails any other suite.
 */
export async function inNamespace(url, { mark, name, timeout, setup = [] }, suite) {
  if (process.env[mark] === '1') return suite();
  test(name, { timeout }, async (t) => {
    const env = { ...process.env, [mark]: '1' };
    // Without the runner's own marker, so the inner run is a run of its own and reports itself.
    delete env.NODE_TEST_CONTEXT;
    const commands = ['ip link set lo up', ...setup].join(' && ');
    const reports = mkdtempSync(join(tmpdir(), 'tarnholm-netns-'));
    t.after(() => rmSync(reports, { recursive: true, force: true }));
    const tap = join(reports, 'inner.tap');
    const child = spawn(
      'unshare',
      [
        '-rn',
        'sh',
        '-c',
        `${commands} && exec "$0" --test --test-reporter=spec --test-reporter-destination=stdout --test-reporter=tap --test-reporter-destination="$2" "$1"`,
        process.execPath,
        fileURLToPath(url),
        tap,
      ],
      // A group of its own, so that a run that hangs past the timeout is ended whole, with every
      // browser, server and media process it started.
      { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true },
    );
    const end = () => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    };
    t.signal.addEventListener('abort', end);
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const code = await new Promise((ok, fail) => {
      child.on('error', fail);
      child.on('exit', (c) => ok(c));
    });
    end();
    for (const line of out.split('\n')) if (/^\s*(✔|✖|ℹ|▶)/.test(line)) t.diagnostic(line.trim());
    assert.equal(code, 0, `${name}: failed inside the namespace:\n${out.slice(-12000)}`);
    const problem = reportProblem('tap', readFileSync(tap, 'utf8'));
    assert.equal(problem, null, `${name}: inside the namespace ${problem}:\n${out.slice(-4000)}`);
  });
}

/**
 * Setup for a namespace that native WebRTC clients use too: their network layer leaves loopback
 * interfaces out, so the namespace gets a link of its own, a veth pair with both ends inside it,
 * holding an address from the documentation range. Nothing outside the namespace is reachable.
 */
export const NATIVE_CLIENT_LINK = [
  'ip link add tmh0 type veth peer name tmh1',
  'ip addr add 192.0.2.1/24 dev tmh0',
  'ip link set tmh0 up',
  'ip link set tmh1 up',
];
