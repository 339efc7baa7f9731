// Push-to-talk on a Wayland session: the desktop's global shortcuts portal, played by a stand-in
// (tarnholm-portal-standin) on a private session bus that each test starts, and the fall-back to X11
// raw input when the portal is missing, declines or goes away. The host believes it is on Wayland
// (WAYLAND_DISPLAY) while its windows stay on the test's X display, as they would under XWayland.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BUILD, freePort, hostEnv, makeHome, startHost, sleep, x } from './harness.mjs';
import { pageSession, waitFor } from './cdp.mjs';

const STANDIN_BIN = join(BUILD, 'bin/tarnholm-portal-standin');
const cleanups = [];
after(async () => {
  for (const done of cleanups.splice(0).reverse()) await done();
});

// A session bus of the test's own: nothing installed on the machine can be started on it.
async function privateBus() {
  const dir = mkdtempSync(join(tmpdir(), 'tarnholm-bus-'));
  const config = join(dir, 'bus.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const daemon = spawn('dbus-daemon', [`--config-file=${config}`, '--print-address=1', '--nofork'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  daemon.stdout.on('data', (d) => (out += d));
  const address = await waitFor('the bus address', () => out.includes('\n') && out.split('\n')[0].trim(), 10000);
  const stop = async () => {
    if (daemon.exitCode === null) {
      daemon.kill('SIGTERM');
      await new Promise((ok) => daemon.on('exit', ok));
    }
    rmSync(dir, { recursive: true, force: true });
  };
  cleanups.push(stop);
  return { address, stop };
}

// The stand-in portal on `bus`; `line(re)` waits for what it reports, `send(cmd)` drives it.
async function standIn(bus, ...args) {
  const child = spawn(STANDIN_BIN, args, {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const exited = new Promise((ok) => child.on('exit', ok));
  const portal = {
    output: () => out,
    lines: (re) => out.split('\n').filter((l) => re.test(l)),
    line: (re, timeout = 20000) => waitFor(`the portal to report ${re}; it said:\n${out}`, () => out.match(re), timeout),
    send: (cmd) => child.stdin.write(`${cmd}\n`),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
  cleanups.push(() => portal.stop());
  await portal.line(/^ready$/m);
  return portal;
}

// The host on `bus`, on a Wayland session; its page records every key and key-source event.
async function waylandHost(bus) {
  const home = makeHome();
  const port = await freePort();
  const host = startHost(
    hostEnv(home.home, port, {
      DBUS_SESSION_BUS_ADDRESS: bus.address,
      WAYLAND_DISPLAY: 'wayland-tarnholm-test',
      XDG_SESSION_TYPE: 'wayland',
      QT_QPA_PLATFORM: 'xcb',
    }),
  );
  cleanups.push(async () => {
    await host.stop();
    home.cleanup();
  });
  const page = await pageSession(port, /^\/login/, 60000);
  cleanups.push(() => page.close());
  await waitFor('the bridge', () => page.eval('typeof __HOST_BRIDGE__ === "object" && document.readyState === "complete"'), 30000);
  await page.eval(`window.__ev = []; window.__sources = [];
    __HOST_BRIDGE__.listen('ptt', p => __ev.push(['ptt', p]));
    __HOST_BRIDGE__.listen('command-ptt', p => __ev.push(['command-ptt', p]));
    __HOST_BRIDGE__.listen('key-source', p => __sources.push(p)); true`);
  const invoke = (command, args) =>
    page.eval(`__HOST_BRIDGE__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
      .then(r => ({ ok: r }), e => ({ error: e }))`);
  const events = () => page.eval('__ev');
  const lastSource = () => page.eval('__sources[__sources.length - 1] ?? null');
  const sourceBecomes = (what, check, timeout = 20000) =>
    waitFor(`the key source to become ${what}`, async () => {
      const s = await lastSource();
      return s && check(s) ? s : null;
    }, timeout).catch(async (e) => {
      throw new Error(`${e.message}\nevents: ${JSON.stringify(await page.eval('__sources'))}\nhost log:\n${host.log().slice(-3000)}`);
    });
  return { host, page, invoke, events, lastSource, sourceBecomes };
}

const noTriggers = { ptt: null, commandPtt: null };

test('the portal binds both shortcuts with the chosen keys and its signals drive push-to-talk', async () => {
  const bus = await privateBus();
  const portal = await standIn(bus);
  const h = await waylandHost(bus);

  // Nothing armed: nothing installed, nothing asked of the desktop.
  assert.deepEqual(await h.invoke('key_source'), {
    ok: { source: 'none', fallback: null, pending: false, triggers: noTriggers },
  });

  // The desktop holds its confirmation dialog open: the page hears that it is waiting.
  portal.send('hold');
  assert.deepEqual(
    await h.page.eval(`Promise.all([
      __HOST_BRIDGE__.invoke('enable_ptt', { accel: 'F8' }),
      __HOST_BRIDGE__.invoke('enable_command_ptt', { accel: 'KeyQ' })])`),
    [null, null],
  );
  // Both keys go to the desktop together, each with its key as the preferred trigger. (When the
  // portal answered its first question between the two armings, push-to-talk was bound alone
  // first, in a session of its own that the second binding replaced.)
  await portal.line(/^bind push-to-talk=F8 command-push-to-talk=q$/m);
  const firstSessions = portal.lines(/^session /);
  assert.ok(firstSessions.length <= 2, portal.output());
  assert.equal(portal.lines(/^bind /).length, firstSessions.length, portal.output());
  await h.sourceBecomes('the portal, awaiting confirmation', (s) => s.source === 'portal' && s.pending);
  assert.deepEqual((await h.invoke('key_source')).ok, {
    source: 'portal', fallback: null, pending: true, triggers: noTriggers,
  });

  // The user confirms; the desktop gave push-to-talk a key of its own choosing.
  portal.send('describe push-to-talk Ctrl+Shift+F8');
  portal.send('confirm');
  const bound = await h.sourceBecomes('bound', (s) => !s.pending);
  assert.deepEqual(bound, {
    source: 'portal', fallback: null, pending: false, triggers: { ptt: 'Ctrl+Shift+F8', commandPtt: 'q' },
  });

  // Activated and Deactivated are the key's press and release, once each.
  portal.send('activate push-to-talk');
  await waitFor('ptt down', async () => (await h.events()).length >= 1, 10000);
  assert.deepEqual(await h.events(), [['ptt', true]]);
  portal.send('activate push-to-talk');  // a repeat is no new edge
  portal.send('deactivate push-to-talk');
  portal.send('activate command-push-to-talk');
  portal.send('deactivate command-push-to-talk');
  await waitFor('three more events', async () => (await h.events()).length >= 4, 10000);
  await sleep(300);
  assert.deepEqual(await h.events(), [
    ['ptt', true], ['ptt', false], ['command-ptt', true], ['command-ptt', false],
  ]);

  // The keys themselves are not listened to: the desktop decides what presses them.
  x('xdotool', ['key', 'F8', 'key', 'q']);
  // Another program on the bus cannot press the shortcut by imitating the portal.
  portal.send('spoof push-to-talk');
  await portal.line(/^spoofed$/m);
  portal.send('activate command-push-to-talk');
  await waitFor('the real press', async () => (await h.events()).length >= 5, 10000);
  portal.send('deactivate command-push-to-talk');
  await waitFor('the real release', async () => (await h.events()).length >= 6, 10000);
  await sleep(300);
  assert.deepEqual((await h.events()).slice(4), [['command-ptt', true], ['command-ptt', false]]);

  // The user changes the key in the desktop's settings: the page is told the new one.
  portal.send('change command-push-to-talk Alt+Q');
  await h.sourceBecomes('the changed key', (s) => s.triggers.commandPtt === 'Alt+Q');

  // A disarmed kind stays bound but its presses are dropped.
  await h.invoke('disable_command_ptt');
  portal.send('activate command-push-to-talk');
  portal.send('deactivate command-push-to-talk');
  portal.send('activate push-to-talk');
  await waitFor('the ptt press', async () => (await h.events()).length >= 7, 10000);
  assert.deepEqual((await h.events()).slice(6), [['ptt', true]]);

  // Choosing another key binds again in a new session; the old one is closed and the key held
  // there is let go.
  const sourcesBefore = await h.page.eval('__sources.length');
  assert.deepEqual(await h.invoke('enable_ptt', { accel: 'F10' }), { ok: null });
  await portal.line(/^bind .*F10/m);
  const sessions = portal.lines(/^session /).map((l) => l.slice(8));
  assert.equal(sessions.length, firstSessions.length + 1);
  await portal.line(new RegExp(`^close ${sessions.at(-2)}$`, 'm'));
  assert.equal(portal.lines(/^bind /).at(-1), 'bind push-to-talk=F10 command-push-to-talk=q');
  await waitFor('the release', async () => (await h.events()).length >= 8, 10000);
  assert.deepEqual((await h.events()).slice(7), [['ptt', false]]);
  // The desktop keeps the keys the user gave it.
  const rebound = await waitFor('the binding to be answered', () =>
    h.page.eval(`__sources.slice(${sourcesBefore}).some(s => s.pending) && __sources.slice(${sourcesBefore}).find(s => !s.pending)`));
  assert.deepEqual(rebound.triggers, { ptt: 'Ctrl+Shift+F8', commandPtt: 'Alt+Q' });

  // The portal goes away while the key is held: the key is let go, the host falls back to X11
  // raw input and says so, and the keys work again, now through X11.
  portal.send('activate push-to-talk');
  await waitFor('ptt down', async () => (await h.events()).length >= 9, 10000);
  await portal.stop();
  const fallback = await h.sourceBecomes('X11 after the portal left', (s) => s.source === 'x11');
  assert.deepEqual(fallback, { source: 'x11', fallback: 'gone', pending: false, triggers: noTriggers });
  assert.deepEqual((await h.events()).slice(8), [['ptt', true], ['ptt', false]]);
  assert.deepEqual((await h.invoke('key_source')).ok, fallback);
  x('xdotool', ['key', 'F10']);
  await waitFor('the X11 press and release', async () => (await h.events()).length >= 12, 10000);
  assert.deepEqual((await h.events()).slice(10), [['ptt', true], ['ptt', false]]);
  for (const done of cleanups.splice(0).reverse()) await done();
});

test('without a usable portal the host listens to X11 raw input and says why', async () => {
  const cases = [
    { name: 'no portal on the bus', portal: null, fallback: 'unavailable' },
    { name: 'a portal without global shortcuts', portal: ['--without-shortcuts'], fallback: 'unavailable' },
    { name: 'the user declines the shortcuts', portal: [], before: 'refuse', fallback: 'refused' },
  ];
  for (const c of cases) {
    const bus = await privateBus();
    const portal = c.portal ? await standIn(bus, ...c.portal) : null;
    if (c.before) portal.send(c.before);
    const h = await waylandHost(bus);
    assert.deepEqual(await h.invoke('enable_ptt', { accel: 'F8' }), { ok: null }, c.name);
    const status = await h.sourceBecomes(`X11 (${c.name})`, (s) => s.source === 'x11');
    assert.deepEqual(status, { source: 'x11', fallback: c.fallback, pending: false, triggers: noTriggers }, c.name);
    assert.deepEqual((await h.invoke('key_source')).ok, status, c.name);
    if (c.fallback === 'refused') assert.equal(portal.lines(/^bind /).length, 1, c.name);
    x('xdotool', ['key', 'F8']);
    await waitFor(`X11 keys (${c.name})`, async () => (await h.events()).length >= 2, 10000);
    assert.deepEqual(await h.events(), [['ptt', true], ['ptt', false]], c.name);
    for (const done of cleanups.splice(0).reverse()) await done();
  }
});
