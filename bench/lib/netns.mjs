// WebRTC in a benchmark must never touch the machine's own interfaces: the script runs itself
// again inside a user and network namespace whose only interface is loopback.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const MARK = 'TARNHOLM_BENCH_NETNS';

/** Runs `main` inside the loopback-only namespace, re-running the script `url` there first. */
export async function inLoopbackNamespace(url, main) {
  if (process.env[MARK] === '1') return main();
  const child = spawn(
    'unshare',
    ['-rn', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, fileURLToPath(url), ...process.argv.slice(2)],
    { env: { ...process.env, [MARK]: '1' }, stdio: 'inherit' },
  );
  child.on('exit', (code) => process.exit(code ?? 1));
}
