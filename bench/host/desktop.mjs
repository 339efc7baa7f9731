// Desktop host figures: cold start to the sign-in page painted, memory with the sign-in page
// loaded (host + its web engine processes, beside the same page in a Chromium app window), and
// push-to-talk key press to page event latency. Needs a display (run under xvfb-run) and a built
// host and page bundle:
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/host/desktop.mjs
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, readdirSync, existsSync, statSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, extname } from 'node:path';
import { performance } from 'node:perf_hooks';
import { freePort, hostEnv, makeHome, startHost, ROOT, sleep } from '../../host/tests/desktop/harness.mjs';
import { pageSession, waitFor } from '../../host/tests/desktop/cdp.mjs';

const RUNS = Number(process.env.RUNS || 3);
const PRESSES = Number(process.env.PRESSES || 30);
const now = () => performance.timeOrigin + performance.now();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

// Everything under a process: the host's web engine runs in child processes.
function tree(pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p) || []) walk(c);
  };
  walk(pid);
  return out;
}

function memory(pid) {
  let rss = 0, pss = 0;
  const pids = tree(pid);
  for (const p of pids) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      rss += Number(rollup.match(/^Rss:\s+(\d+)/m)[1]);
      pss += Number(rollup.match(/^Pss:\s+(\d+)/m)[1]);
    } catch {}
  }
  return { processes: pids.length, rssMiB: rss / 1024, pssMiB: pss / 1024 };
}

async function coldStart() {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const home = makeHome();
    const port = await freePort();
    const t0 = now();
    const host = startHost(hostEnv(home.home, port));
    try {
      const page = await pageSession(port, /^\/login/, 60000);
      await waitFor('sign-in page', () => page.eval('document.readyState === "complete"'), 60000, 20);
      // First contentful paint of the sign-in page, on the same wall clock as t0.
      const painted = await waitFor('a paint', () => page.eval(`(() => {
        const fcp = performance.getEntriesByName('first-contentful-paint')[0];
        return fcp ? performance.timeOrigin + fcp.startTime : null; })()`), 20000, 20);
      times.push(painted - t0);
      page.close();
    } finally {
      await host.stop();
      home.cleanup();
    }
  }
  return times;
}

function staticServer(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
    '.woff2': 'font/woff2', '.png': 'image/png', '.jpg': 'image/jpeg', '.txt': 'text/plain', '.json': 'application/json' };
  const srv = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const candidates = [path === '/' ? '/index.html' : path, `${path}.html`, `${path}/index.html`, '/index.html'];
    const hit = candidates.find((c) => !c.includes('..') && existsSync(join(dir, c)) && statSync(join(dir, c)).isFile());
    res.writeHead(200, { 'content-type': types[extname(hit)] || 'application/octet-stream' });
    res.end(readFileSync(join(dir, hit)));
  });
  return new Promise((ok) => srv.listen(0, '127.0.0.1', () => ok(srv)));
}

async function memoryBoth() {
  const home = makeHome();
  const port = await freePort();
  const host = startHost(hostEnv(home.home, port));
  let hostMem;
  try {
    const page = await pageSession(port, /^\/login/, 60000);
    await waitFor('sign-in page', () => page.eval('document.readyState === "complete"'), 60000);
    page.close();
    await sleep(3000);
    hostMem = memory(host.child.pid);
  } finally {
    await host.stop();
    home.cleanup();
  }
  const srv = await staticServer(join(ROOT, 'client/dist'));
  const profile = mkdtempSync(join(tmpdir(), 'tarnholm-bench-chromium-'));
  const cport = await freePort();
  const chromium = spawn('/usr/bin/chromium', [
    `--app=http://127.0.0.1:${srv.address().port}/login`, `--user-data-dir=${profile}`, '--no-sandbox',
    '--disable-gpu', '--no-first-run', '--no-default-browser-check', `--remote-debugging-port=${cport}`,
  ], { stdio: 'ignore' });
  let chromiumMem;
  try {
    const page = await pageSession(cport, /^\/login/, 60000);
    await waitFor('sign-in page', () => page.eval('document.readyState === "complete"'), 60000);
    page.close();
    await sleep(3000);
    chromiumMem = memory(chromium.pid);
  } finally {
    chromium.kill('SIGTERM');
    await new Promise((r) => chromium.once('exit', r));
    srv.close();
    rmSync(profile, { recursive: true, force: true });
  }
  return { hostMem, chromiumMem };
}

async function keyLatency() {
  const home = makeHome();
  const port = await freePort();
  const host = startHost(hostEnv(home.home, port));
  try {
    const page = await pageSession(port, /^\/login/, 60000);
    await waitFor('bridge', () => page.eval('typeof __HOST_BRIDGE__ === "object"'));
    await page.eval(`window.__t = []; __HOST_BRIDGE__.listen('ptt', p => { if (p) __t.push(performance.timeOrigin + performance.now()) });
      __HOST_BRIDGE__.invoke('enable_ptt', { accel: 'F8' })`);
    // Bridge round trips: 1,000 sequential commands from the page.
    const invokeMs = await page.eval(`(async () => { const t = performance.now();
      for (let i = 0; i < 1000; i++) await __HOST_BRIDGE__.invoke('disable_command_ptt');
      return performance.now() - t; })()`);
    // Protected local-store entries: synchronous seal and unseal of a 1 KiB value.
    const sealMs = await page.eval(`(() => { const v = 'x'.repeat(1024); const t = performance.now();
      for (let i = 0; i < 200; i++) __HOST_BRIDGE__.unseal(__HOST_BRIDGE__.seal(v));
      return (performance.now() - t) / 200; })()`);
    const sent = [];
    for (let i = 0; i < PRESSES; i++) {
      sent.push(now());
      execFileSync('xdotool', ['keydown', 'F8']);
      await sleep(30);
      execFileSync('xdotool', ['keyup', 'F8']);
      await sleep(30);
    }
    await waitFor('all presses', async () => (await page.eval('__t.length')) >= PRESSES, 10000);
    const got = await page.eval('__t');
    page.close();
    const lat = got.map((t, i) => t - sent[i]);
    return { lat, invokeMs, sealMs };
  } finally {
    await host.stop();
    home.cleanup();
  }
}

const cold = await coldStart();
console.log(`cold start to sign-in page painted (${RUNS} runs, fresh profile): median ${fmt(median(cold))}, ` +
  `min ${fmt(Math.min(...cold))}, max ${fmt(Math.max(...cold))}`);
const { hostMem, chromiumMem } = await memoryBoth();
console.log(`memory, sign-in page loaded: host ${hostMem.processes} processes RSS ${hostMem.rssMiB.toFixed(1)} MiB ` +
  `PSS ${hostMem.pssMiB.toFixed(1)} MiB; Chromium app window ${chromiumMem.processes} processes ` +
  `RSS ${chromiumMem.rssMiB.toFixed(1)} MiB PSS ${chromiumMem.pssMiB.toFixed(1)} MiB`);
const { lat, invokeMs, sealMs } = await keyLatency();
console.log(`bridge: 1000 sequential invokes in ${fmt(invokeMs)}; seal + unseal of 1 KiB ${fmt(sealMs)}`);
// Timed from the start of the xdotool process, so each sample also holds xdotool's own start-up
// and X connection: an upper bound for the host's part.
console.log(`key press to page "ptt" event (${PRESSES} presses, from starting xdotool): median ${fmt(median(lat))}, ` +
  `min ${fmt(Math.min(...lat))}, max ${fmt(Math.max(...lat))}`);
