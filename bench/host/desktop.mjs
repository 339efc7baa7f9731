// The desktop host beside the same page in a Chromium app window, measured alternately in one run
// (host first in odd rounds, Chromium first in even ones) with the signed-in main page showing a
// channel of 50 messages. Per app and round: cold start to the painted sign-in page, drawing the
// 50 messages after sign-in, PSS and private memory of the whole process tree, idle CPU shown and
// hidden (the host in the tray and minimised, Chromium minimised); for the host also push-to-talk
// key press to page event on the main page. Prints the median of the rounds (min..max beside it),
// the host's start-up milestones (where its cold start goes) and the PSS of each kind of process.
//
// Needs a display without a window manager (Xvfb), a built host, server and x11 probe, and the
// page bundle in client/dist built for the default server origin (what scripts/test builds):
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/host/desktop.mjs
// ROUNDS (7), IDLE_SECONDS (30) and PRESSES (40) change the run; the server listens on
// 127.0.0.1:8080, the origin the host's embedded bundle talks to.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import WebSocket from 'ws';
import { restClient } from '../../e2e/lib/rest.mjs';
import { startServer } from '../../e2e/lib/server.mjs';
import { pageSession, waitFor } from '../../host/tests/desktop/cdp.mjs';
import {
  HOST_BIN, freePort, hostEnv, makeHome, mainWindow, mapState, probe, probeProcess, sleep, startHost, x,
} from '../../host/tests/desktop/harness.mjs';
import { announceSettings } from '../lib/settings.mjs';

const ROUNDS = Number(process.env.ROUNDS || 7);
const IDLE_SECONDS = Number(process.env.IDLE_SECONDS || 30);
const PRESSES = Number(process.env.PRESSES || 40);
// Extra engine flags for the host, for trying a setting before it becomes a default.
const HOST_FLAGS = process.env.HOST_FLAGS || '';
// APPS=host measures the host alone (while trying settings); the comparison needs both.
const APPS = (process.env.APPS || 'host,chromium').split(',');
const ORIGIN = 'http://127.0.0.1:8080';
const MESSAGES = 50;
announceSettings({ ROUNDS, IDLE_SECONDS, PRESSES, APPS: APPS.join('+'), ...(HOST_FLAGS ? { HOST_FLAGS } : {}) });
const now = () => performance.timeOrigin + performance.now();
const TICK_MS = 10; // /proc times are in clock ticks of 1/100 s on Linux

// ---- the process tree: memory and CPU ------------------------------------------------------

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
  let pss = 0, priv = 0;
  const kinds = {};
  const pssOf = {};
  for (const p of tree(pid)) {
    let kind = 'main';
    try {
      const cmd = readFileSync(`/proc/${p}/cmdline`, 'utf8');
      kind = cmd.match(/--type=([\w-]+)/)?.[1] ?? 'main';
      kinds[kind] = (kinds[kind] ?? 0) + 1;
    } catch {}
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kib = (field) => Number(rollup.match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
      pss += kib('Pss');
      pssOf[kind] = (pssOf[kind] ?? 0) + kib('Pss') / 1024;
      priv += kib('Private_Clean') + kib('Private_Dirty');
    } catch {}
  }
  const processes = Object.entries(kinds)
    .map(([k, n]) => `${n > 1 ? `${k} x${n}` : k} ${Math.round(pssOf[k] ?? 0)} MiB`).join(', ');
  return { pss: pss / 1024, priv: priv / 1024, processes };
}

function cpuTicks(pid) {
  const ticks = new Map();
  for (const p of tree(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks.set(p, Number(f[11]) + Number(f[12])); // utime + stime
    } catch {}
  }
  return ticks;
}

/** Per cent of one core the whole tree used over `seconds` of doing nothing. */
async function idleCpu(pid, seconds) {
  const before = cpuTicks(pid);
  const t0 = now();
  await sleep(seconds * 1000);
  const after = cpuTicks(pid);
  let used = 0;
  for (const [p, t] of after) used += t - (before.get(p) ?? 0);
  return (100 * used * TICK_MS) / (now() - t0);
}

// ---- the world: a server with one user, one guild and a channel of 50 messages ------------

async function world() {
  let server;
  try {
    server = await startServer({ extraArgs: ['--listen', '127.0.0.1:8080'] });
  } catch (e) {
    throw new Error(`the server could not listen on ${ORIGIN}, the origin the host's bundle talks to ` +
      `(is something else there?): ${e.message}`);
  }
  const { api, registerUser } = restClient(() => server.origin);
  const user = await registerUser(`bench${process.pid}`);
  const guild = (await api('/servers', { token: user.token, method: 'POST', body: { name: 'Bench Keep' } })).server;
  const channel = (await api(`/servers/${guild.id}/channels`, { token: user.token })).find((c) => c.kind === 'text');
  // Messages go through the gateway, paced under its per-connection rate.
  const ws = new WebSocket(server.origin.replace(/^http/, 'ws') + '/gateway');
  let echoed = 0;
  await new Promise((ok, fail) => {
    ws.on('error', fail);
    ws.on('open', () => ws.send(JSON.stringify({ op: 'auth', token: user.token })));
    ws.on('message', (data) => {
      const f = JSON.parse(String(data));
      if (f.op === 'ready') {
        ws.send(JSON.stringify({ op: 'subscribe', channel_id: channel.id }));
        ok();
      } else if (f.op === 'message') echoed++;
    });
  });
  for (let i = 0; i < MESSAGES; i++) {
    ws.send(JSON.stringify({ op: 'message', channel_id: channel.id,
      body: `report ${i + 1}: the **east** gate holds, scouts back by dusk, bring torches and rope` }));
    await sleep(80);
  }
  await waitFor('the messages stored', () => echoed >= MESSAGES, 20000);
  ws.close();
  return { server, user };
}

// ---- one app: the host or the Chromium app window ------------------------------------------

/** Installed before the main page's scripts: notes when the 50th message is in the document. */
const DRAWN_WATCH = `(() => {
  const seen = () => document.querySelectorAll('[data-message]').length >= ${MESSAGES};
  const mark = () => {
    if (window.__drawnAt || !seen()) return;
    window.__drawnAt = performance.timeOrigin + performance.now();
    // Where the time went: synchronous seal/unseal calls to the host, and script loading.
    const res = performance.getEntriesByType('resource');
    const sum = (list) => list.reduce((n, e) => n + e.duration, 0);
    const host = res.filter((e) => e.name.includes('/__host/'));
    const scripts = res.filter((e) => e.initiatorType === 'script' || e.name.endsWith('.js'));
    window.__drawnParts = { hostCalls: host.length, hostMs: sum(host), scripts: scripts.length,
      scriptEnd: scripts.reduce((m, e) => Math.max(m, e.responseEnd), 0) };
  };
  new MutationObserver(mark).observe(document, { childList: true, subtree: true });
})()`;

async function firstPaint(page, t0) {
  await waitFor('sign-in page', () => page.eval('document.readyState === "complete"'), 60000, 20);
  const painted = await waitFor('a paint', () => page.eval(`(() => {
    const fcp = performance.getEntriesByName('first-contentful-paint')[0];
    return fcp ? performance.timeOrigin + fcp.startTime : null; })()`), 20000, 20);
  return painted - t0;
}

async function signInAndDraw(page, user, sealed) {
  await page.send('Page.enable');
  await page.send('Page.addScriptToEvaluateOnNewDocument', { source: DRAWN_WATCH });
  const store = sealed ? '__HOST_BRIDGE__.seal' : 'String';
  await page.eval(`localStorage.setItem('tmh_access', ${store}(${JSON.stringify(user.token)}));
    localStorage.setItem('tmh_refresh', ${store}(${JSON.stringify(user.refresh)}))`);
  const t1 = now();
  await page.eval(`location.assign('/'); true`);
  const drawn = await waitFor('the channel drawn', () => page.eval('window.__drawnAt || null'), 60000, 50);
  return { draw: drawn - t1, parts: await page.eval('window.__drawnParts') };
}

/** Minimises a window the way a user does; the probe plays the window manager's part. */
async function minimise(wm, id) {
  const from = wm.output().length;
  x('xdotool', ['windowminimize', id]);
  await waitFor(`${id} iconified`, () => wm.output().slice(from).includes(`iconified ${id}\n`), 10000);
}

/** Host only: push-to-talk armed from the main page, presses sent through XTest. */
async function keyLatency(page) {
  await page.eval(`window.__ptt = []; __HOST_BRIDGE__.listen('ptt', (p) => {
    if (p) __ptt.push(performance.timeOrigin + performance.now()); });
    __HOST_BRIDGE__.invoke('enable_ptt', { accel: 'F8' })`);
  await sleep(300);
  const out = probe('keys', String(PRESSES), 'F8', '30', '60');
  const sent = [...out.matchAll(/^press ([\d.]+)$/gm)].map((m) => Number(m[1]));
  await waitFor('every press in the page', async () => (await page.eval('__ptt.length')) >= PRESSES, 10000);
  const got = await page.eval('__ptt');
  await page.eval(`__HOST_BRIDGE__.invoke('disable_ptt')`);
  return got.map((t, i) => t - sent[i]);
}

/** The host's start-up milestones (TARNHOLM_TRACE_STARTUP), in ms after the spawn; the first of each. */
function startupMarks(log, t0) {
  const marks = {};
  for (const m of log.matchAll(/^startup (\d+) (.+)$/gm)) marks[m[2]] ??= Number(m[1]) - t0;
  return marks;
}

async function measureHost(user, wm) {
  const home = makeHome();
  const port = await freePort();
  const t0 = now();
  const env = hostEnv(home.home, port, { TARNHOLM_TRACE_STARTUP: '1' });
  if (HOST_FLAGS) env.QTWEBENGINE_CHROMIUM_FLAGS += ` ${HOST_FLAGS}`;
  const host = startHost(env);
  const r = {};
  try {
    const page = await pageSession(port, /^\/login/, 60000);
    r.firstPaint = await firstPaint(page, t0);
    r.startup = startupMarks(host.log(), t0);
    Object.assign(r, await signInAndDraw(page, user, true));
    await sleep(10000);
    Object.assign(r, memory(host.child.pid));
    r.idleShown = await idleCpu(host.child.pid, IDLE_SECONDS);
    r.keys = await keyLatency(page);
    const main = mainWindow();
    probe('close', main.id); // to the tray
    await sleep(2000);
    r.idleTray = await idleCpu(host.child.pid, IDLE_SECONDS);
    // A second start brings the main window back, as it does for the user.
    spawnSync(HOST_BIN, [], { env, timeout: 20000 });
    await waitFor('the main window back', () => mapState(main.id) === 'IsViewable', 10000);
    await sleep(2000);
    await minimise(wm, main.id);
    await sleep(2000);
    r.idleMinimised = await idleCpu(host.child.pid, IDLE_SECONDS);
    page.close();
  } finally {
    await host.stop();
    home.cleanup();
  }
  return r;
}

async function measureChromium(user, wm) {
  const profile = mkdtempSync(join(tmpdir(), 'tarnholm-bench-chromium-'));
  const port = await freePort();
  const t0 = now();
  const chromium = spawn('/usr/bin/chromium', [
    `--app=${ORIGIN}/login`, `--user-data-dir=${profile}`, '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--no-default-browser-check', '--window-size=1280,800', `--remote-debugging-port=${port}`,
  ], { stdio: 'ignore', detached: true });
  const exited = new Promise((r) => chromium.once('exit', r));
  const r = {};
  try {
    const page = await pageSession(port, /^\/login/, 60000);
    r.firstPaint = await firstPaint(page, t0);
    Object.assign(r, await signInAndDraw(page, user, false));
    await sleep(10000);
    Object.assign(r, memory(chromium.pid));
    r.idleShown = await idleCpu(chromium.pid, IDLE_SECONDS);
    const id = x('xdotool', ['search', '--onlyvisible', '--pid', String(chromium.pid)]).trim().split('\n')[0];
    await minimise(wm, `0x${Number(id).toString(16)}`);
    await sleep(2000);
    r.idleMinimised = await idleCpu(chromium.pid, IDLE_SECONDS);
    page.close();
  } finally {
    // The browser's helper processes can outlive it and keep writing to the profile: end the whole
    // process group and wait until none is left before removing the profile.
    const group = -chromium.pid;
    try { process.kill(group, 'SIGTERM'); } catch {}
    await exited;
    for (let i = 0; i < 50; i++) {
      try { process.kill(group, 0); } catch { break; }
      await sleep(100);
    }
    rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
  return r;
}

// ---- the run -------------------------------------------------------------------------------

const { server, user } = await world();
const wm = probeProcess('iconify-wm');
await wm.line(/wm ready/);
const host = [];
const chromium = [];
try {
  for (let round = 1; round <= ROUNDS; round++) {
    const order = (round % 2 === 1 ? ['host', 'chromium'] : ['chromium', 'host']).filter((a) => APPS.includes(a));
    for (const app of order) {
      if (app === 'host') host.push(await measureHost(user, wm));
      else chromium.push(await measureChromium(user, wm));
      await sleep(3000);
    }
    console.error(`round ${round}/${ROUNDS} done`);
  }
} finally {
  wm.stop();
  await server.stop();
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const pct = (xs, p) => sorted(xs)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
const spread = (xs, unit, digits = 1) =>
  `${median(xs).toFixed(digits)} ${unit} (${Math.min(...xs).toFixed(digits)}..${Math.max(...xs).toFixed(digits)})`;
const col = (runs, key) => runs.map((r) => r[key]);
const line = (label, key, unit, digits, goal) => {
  const h = col(host, key);
  const c = col(chromium, key);
  const ratio = c.length ? `  host/Chromium ${(median(h) / median(c)).toFixed(2)}x` : '';
  console.log(`${label.padEnd(34)} host ${spread(h, unit, digits).padEnd(28)} Chromium ${c.length ? spread(c, unit, digits) : '-'}${ratio}${goal ? `  [goal: ${goal}]` : ''}`);
};

console.log(`\nsigned-in main page with a channel of ${MESSAGES} messages, ${ROUNDS} rounds alternating, medians (min..max):`);
line('cold start to painted sign-in', 'firstPaint', 'ms', 0, 'host < 1000 ms');
const milestones = [...new Set(host.flatMap((r) => Object.keys(r.startup)))];
console.log(`  host start-up milestones after the spawn: ${milestones.map((k) => {
  const t = host.map((r) => r.startup[k]).filter((v) => v !== undefined);
  return `${k} ${median(t).toFixed(0)}`;
}).join(', ')} (ms, medians)`);
line('drawing the 50 messages', 'draw', 'ms', 0);
line('PSS of the process tree', 'pss', 'MiB', 0, 'host <= 0.7x Chromium');
line('private memory of the tree', 'priv', 'MiB', 0);
line(`idle CPU shown (${IDLE_SECONDS} s)`, 'idleShown', '%', 1, 'host < 10 %');
line(`idle CPU minimised (${IDLE_SECONDS} s)`, 'idleMinimised', '%', 1, 'host < 1 %');
console.log(`${'idle CPU in the tray'.padEnd(34)} host ${spread(col(host, 'idleTray'), '%', 1)}  [goal: < 1 %]`);
const parts = (runs) => {
  const p = runs.map((r) => r.parts);
  return `${median(p.map((x) => x.hostCalls))} host seal/unseal calls taking ${median(p.map((x) => x.hostMs)).toFixed(0)} ms, ` +
    `${median(p.map((x) => x.scripts))} scripts loaded by ${median(p.map((x) => x.scriptEnd)).toFixed(0)} ms`;
};
console.log(`  while drawing: host ${parts(host)}${chromium.length ? `; Chromium ${parts(chromium)}` : ""}`);
console.log(`  processes (PSS, first round): host ${host[0].processes}${chromium.length ? `; Chromium ${chromium[0].processes}` : ''}`);
const lat = host.flatMap((r) => r.keys);
console.log(`key press to page "ptt" event on the main page (${lat.length} presses, XTest): median ` +
  `${median(lat).toFixed(2)} ms, p99 ${pct(lat, 99).toFixed(2)} ms, max ${Math.max(...lat).toFixed(2)} ms  [goal: p99 < 10 ms]`);
