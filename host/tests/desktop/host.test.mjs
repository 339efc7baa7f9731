// The desktop host in real windows under Xvfb: windows, tray, single instance, keys, overlay,
// the bridge and the bundle it serves. One host runs through the whole file, in order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, statSync, writeFileSync, chmodSync, mkdirSync, existsSync } from 'node:fs';
import { join, relative } from 'node:path';
import { spawnSync } from 'node:child_process';
import {
  BUILD, HOST_BIN, ROOT, freePort, hostEnv, makeHome, mainWindow, mapState, overlayWindow, probe,
  probeProcess, sleep, startHost, windows, x,
} from './harness.mjs';
import { pageSession, waitFor } from './cdp.mjs';

let home, port, env, host, tray, page;

before(async () => {
  home = makeHome();
  port = await freePort();
  env = hostEnv(home.home, port);
  tray = probeProcess('tray');
  await tray.line(/tray ready/);
  host = startHost(env);
  page = await pageSession(port, /^\/login/, 30000);
  await waitFor('the bridge', () => page.eval('typeof __HOST_BRIDGE__ === "object" && document.readyState === "complete"'));
});

after(async () => {
  page?.close();
  await host?.stop();
  tray?.stop();
  home?.cleanup();
});

const invoke = (command, args) =>
  page.eval(`__HOST_BRIDGE__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
    .then(r => ({ ok: r }), e => ({ error: e }))`);

test('main window is configured, visible and on the private origin', async () => {
  const main = await waitFor('the main window', () => mainWindow());
  assert.equal(main.height, 820);
  assert.equal(mapState(main.id), 'IsViewable');
  const url = await page.eval('location.origin');
  assert.equal(url, 'tarnholm://tarnholm.localhost');
  assert.equal(await page.eval('window.isSecureContext'), true);
  // The marker cannot be replaced by page script.
  assert.equal(await page.eval('(() => { try { window.__HOST_BRIDGE__ = 1 } catch (e) {} return typeof __HOST_BRIDGE__ })()'), 'object');
});

test('commands check their arguments and answer with the exact texts', async () => {
  const cases = [
    ['enable_ptt', { accel: 'F8' }, { ok: null }],
    ['enable_ptt', { accel: 'Control+F8' }, { error: 'unsupported key: Control+F8' }],
    ['enable_ptt', {}, { error: 'invalid args `accel` for command `enable_ptt`: expected a string' }],
    ['disable_ptt', undefined, { ok: null }],
    ['disable_command_ptt', undefined, { ok: null }],
    ['set_overlay', { visible: false }, { ok: null }],
    ['set_overlay', { visible: 'yes' }, { error: 'invalid args `visible` for command `set_overlay`: expected a boolean' }],
    ['restart', undefined, { error: 'command restart not found' }],
  ];
  for (const [command, args, expected] of cases) {
    assert.deepEqual(await invoke(command, args ?? null), expected, `${command} ${JSON.stringify(args)}`);
  }
  // set_overlay false before any overlay exists creates nothing
  assert.equal(overlayWindow(), undefined);
});

test('sealed values round-trip and foreign or altered values do not unseal', async () => {
  const r = await page.eval(`(() => {
    const b = __HOST_BRIDGE__;
    const big = 'ä€😀'.repeat(40000);
    const s = b.seal('token-123');
    const t = s.slice(0, 12) + (s[12] === 'A' ? 'B' : 'A') + s.slice(13);
    return { sealed: s, plain: b.unseal(s), bigOk: b.unseal(b.seal(big)) === big,
             altered: b.unseal(t), plainText: b.unseal('token-123'), differs: b.seal('x') !== b.seal('x') };
  })()`);
  assert.match(r.sealed, /^tmhs1\./);
  assert.ok(!r.sealed.includes('token-123'));
  assert.equal(r.plain, 'token-123');
  assert.equal(r.bigOk, true);
  assert.equal(r.altered, null);
  assert.equal(r.plainText, null);
  assert.equal(r.differs, true);
});

test('screen capture requests of the main page are allowed', async () => {
  const r = await page.eval(`navigator.mediaDevices.getDisplayMedia({ video: true }).then(stream => {
    const tracks = stream.getVideoTracks();
    const state = tracks.map(t => t.readyState);
    stream.getTracks().forEach(t => t.stop());
    return state;
  }, e => 'refused: ' + e.name)`);
  assert.deepEqual(r, ['live']);
});

test('the bundle is served by the lookup rule with the right content types', async () => {
  const dist = join(ROOT, 'client/dist');
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else files.push({ path: '/' + relative(dist, p), size: statSync(p).size });
    }
  };
  walk(dist);
  const types = {
    html: 'text/html', js: 'text/javascript', css: 'text/css', wasm: 'application/wasm',
    woff2: 'font/woff2', png: 'image/png', jpg: 'image/jpeg', txt: 'text/plain',
    json: 'application/json', webmanifest: 'application/manifest+json', svg: 'image/svg+xml',
  };
  const got = await page.eval(`Promise.all(${JSON.stringify(files.map((f) => f.path))}.map(p => new Promise(ok => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', p);
    xhr.responseType = 'arraybuffer';
    xhr.onload = () => ok({ p, status: xhr.status, type: xhr.getResponseHeader('content-type'), size: xhr.response.byteLength });
    xhr.onerror = () => ok({ p, status: -1 });
    xhr.send();
  })))`);
  for (const [i, f] of files.entries()) {
    const ext = f.path.split('.').pop();
    assert.equal(got[i].size, f.size, f.path);
    if (types[ext]) assert.ok(got[i].type?.startsWith(types[ext]), `${f.path}: ${got[i].type}`);
  }
  const titleOf = (p) => page.eval(`new Promise(ok => { const x = new XMLHttpRequest(); x.open('GET', ${JSON.stringify(p)});
    x.onload = () => ok(x.responseText.match(/<title>([^<]*)/)?.[1] ?? ''); x.send(); })`);
  const index = await titleOf('/index.html');
  assert.equal(await titleOf('/'), index);
  assert.equal(await titleOf('/no/such/page'), index);
  assert.equal(await titleOf('/login'), await titleOf('/login.html'));
  assert.equal(await titleOf('/overlay'), await titleOf('/overlay.html'));
});

test('push-to-talk keys reach every page once per press while the focused program keeps them', async () => {
  const sink = probeProcess('sink', '20');
  await sink.line(/ready/);
  await page.eval(`window.__ev = []; window.__un = [
    __HOST_BRIDGE__.listen('ptt', p => __ev.push(['ptt', p])),
    __HOST_BRIDGE__.listen('command-ptt', p => __ev.push(['command-ptt', p]))]; true`);
  assert.deepEqual(await invoke('enable_ptt', { accel: 'F8' }), { ok: null });
  assert.deepEqual(await invoke('enable_command_ptt', { accel: 'F9' }), { ok: null });
  // Not a Wayland session: X11 raw input, and the settings page is told so.
  assert.deepEqual(await invoke('key_source'), {
    ok: { source: 'x11', fallback: null, pending: false, triggers: { ptt: null, commandPtt: null } },
  });
  // Held F8: key-down repeats, then one release. F7 is armed by nobody.
  x('xdotool', ['keydown', 'F8', 'keydown', 'F8', 'keydown', 'F8', 'keydown', 'F8', 'keyup', 'F8', 'key', 'F7', 'key', 'F9']);
  // A later press of F8 marks the end: whatever the keys above caused has arrived before it.
  x('xdotool', ['key', 'F8']);
  await waitFor('six events', async () => (await page.eval('__ev.length')) >= 6, 5000);
  assert.deepEqual(await page.eval('__ev'), [
    ['ptt', true], ['ptt', false], ['command-ptt', true], ['command-ptt', false], ['ptt', true], ['ptt', false],
  ]);
  // The program that has the focus got every key.
  await sink.line(/key F9/);
  const keys = sink.output().split('\n').filter((l) => l.startsWith('key ')).map((l) => l.slice(4));
  assert.ok(keys.filter((k) => k === 'F8').length >= 1, keys.join(','));
  assert.ok(keys.includes('F7') && keys.includes('F9'), keys.join(','));

  // Both kinds on one key: ptt first. An unsupported name leaves F9 armed.
  assert.deepEqual(await invoke('enable_ptt', { accel: 'F9' }), { ok: null });
  assert.deepEqual(await invoke('enable_ptt', { accel: 'f9' }), { error: 'unsupported key: f9' });
  await page.eval('__ev.length = 0');
  x('xdotool', ['key', 'F9']);
  await waitFor('two presses and releases', async () => (await page.eval('__ev.length')) >= 4, 5000);
  assert.deepEqual(await page.eval('__ev'), [
    ['ptt', true], ['command-ptt', true], ['ptt', false], ['command-ptt', false],
  ]);

  // Disarming while held emits no release; disarmed keys emit nothing; unlisten stops delivery.
  await page.eval('__ev.length = 0');
  x('xdotool', ['keydown', 'F9']);
  await waitFor('press', async () => (await page.eval('__ev.length')) >= 2, 5000);
  await invoke('disable_ptt');
  await invoke('disable_command_ptt');
  x('xdotool', ['keyup', 'F9', 'key', 'F9']);
  // Q armed and pressed after them: its press and release come after anything F9 still caused.
  await invoke('enable_ptt', { accel: 'KeyQ' });
  x('xdotool', ['key', 'q']);
  await waitFor('the press and release of Q', async () => (await page.eval('__ev.length')) >= 4, 5000);
  assert.deepEqual(await page.eval('__ev'), [['ptt', true], ['command-ptt', true], ['ptt', true], ['ptt', false]]);
  // A listener kept while the others are removed: once it has heard Q, so would they have.
  await page.eval(`window.__kept = []; __HOST_BRIDGE__.listen('ptt', p => __kept.push(p));
    __un.forEach(u => u()); __ev.length = 0; true`);
  x('xdotool', ['key', 'q']);
  await waitFor('Q heard by the kept listener', async () => (await page.eval('__kept.length')) >= 2, 5000);
  assert.deepEqual(await page.eval('__ev'), []);
  await invoke('disable_ptt');
  sink.stop();
});

test('overlay: top-right, above, out of the taskbar, never focused, click-through, hidden not destroyed', async () => {
  const focusBefore = x('xdotool', ['getwindowfocus']).trim();
  assert.deepEqual(await invoke('set_overlay', { visible: true }), { ok: null });
  const ov = await waitFor('the overlay window', () => overlayWindow());
  await waitFor('the overlay in place', () => {
    const w = overlayWindow();
    return w && w.x === 1920 - 240 - 24 && w.y === 24 && mapState(w.id) === 'IsViewable';
  });
  assert.equal(ov.width, 240);
  assert.equal(ov.height, 320);
  const state = x('xprop', ['-id', ov.id, '_NET_WM_STATE']);
  assert.match(state, /_NET_WM_STATE_ABOVE/);
  assert.match(state, /_NET_WM_STATE_SKIP_TASKBAR/);
  assert.equal(probe('input-shape', ov.id), '0');
  assert.match(x('xprop', ['-id', ov.id, 'WM_HINTS']), /accepts input or input focus: False/);
  assert.equal(x('xdotool', ['getwindowfocus']).trim(), focusBefore);

  // A click on the overlay lands on the program below it.
  const sink = probeProcess('sink', '10');
  await sink.line(/ready/);
  x('xdotool', ['mousemove', String(ov.x + 120), String(ov.y + 160), 'click', '1']);
  const click = await sink.line(/click (\d+) (\d+)/);
  assert.deepEqual([+click[1], +click[2]], [ov.x + 120, ov.y + 160]);
  sink.stop();

  // The overlay page hears voice-overlay emitted by the main page; nothing is replayed.
  const overlayPage = await pageSession(port, /^\/overlay/);
  await waitFor('overlay bridge', () => overlayPage.eval('typeof __HOST_BRIDGE__ === "object"'));
  // The early payload is seen to arrive before the second listener is added.
  await overlayPage.eval(`window.__first = []; __HOST_BRIDGE__.listen('voice-overlay', p => __first.push(p)); true`);
  await page.eval(`__HOST_BRIDGE__.emit('voice-overlay', { room: 'early', talkers: [] })`);
  await waitFor('the early payload', () => overlayPage.eval('__first.length === 1'), 5000);
  await overlayPage.eval(`window.__got = []; __HOST_BRIDGE__.listen('voice-overlay', p => __got.push(p)); true`);
  const payload = { room: 'Raid', talkers: [{ identity: 'u1', name: 'Ana', speaking: true, micOn: false }] };
  await page.eval(`__HOST_BRIDGE__.emit('voice-overlay', ${JSON.stringify(payload)})`);
  await waitFor('overlay payload', () => overlayPage.eval('__got.length === 1'), 5000);
  assert.deepEqual(await overlayPage.eval('__got'), [payload]);
  overlayPage.close();

  // Hidden, shown again as the same window; closed, then recreated in place.
  assert.deepEqual(await invoke('set_overlay', { visible: false }), { ok: null });
  await waitFor('overlay hidden', () => mapState(ov.id) === 'IsUnMapped');
  assert.deepEqual(await invoke('set_overlay', { visible: true }), { ok: null });
  await waitFor('overlay shown', () => mapState(ov.id) === 'IsViewable');
  assert.equal(overlayWindow().id, ov.id);
  probe('close', ov.id);
  await waitFor('overlay closed', () => !overlayWindow());
  assert.deepEqual(await invoke('set_overlay', { visible: true }), { ok: null });
  const again = await waitFor('a new overlay', () => {
    const w = overlayWindow();
    return w && w.x === ov.x && w.y === 24 && mapState(w.id) === 'IsViewable' && w;
  });
  assert.notEqual(again.id, ov.id);
  await invoke('set_overlay', { visible: false });
});

test('a minimised window\'s page is hidden (so it draws nothing) until the window is restored', async () => {
  // The tests switch the GPU off (hostEnv), and the page is told so: it keeps its decorations still.
  assert.equal(await page.eval('__HOST_BRIDGE__.rendering'), 'software');
  const wm = probeProcess('iconify-wm');
  try {
    await wm.line(/wm ready/);
    const main = mainWindow();
    const visibility = () => page.eval('document.visibilityState');
    assert.equal(await visibility(), 'visible');
    x('xdotool', ['windowminimize', main.id]);
    await wm.line(new RegExp(`iconified ${main.id}`));
    await waitFor('the page hidden while minimised', async () => (await visibility()) === 'hidden');
    // A second start restores the window, and the page is shown again.
    const second = spawnSync(HOST_BIN, [], { env, timeout: 20000, encoding: 'utf8' });
    assert.equal(second.status, 0, second.stderr);
    await waitFor('restored', async () => mapState(main.id) === 'IsViewable' && (await visibility()) === 'visible');
  } finally {
    wm.stop();
  }
});

test('closing the main window hides it; a second start and a tray click bring it back', async () => {
  const main = mainWindow();
  probe('close', main.id);
  await waitFor('main hidden', () => mapState(main.id) === 'IsUnMapped');
  // In the tray the page is hidden too, so it draws nothing.
  await waitFor('the page hidden in the tray', async () => (await page.eval('document.visibilityState')) === 'hidden');
  // A host that quit on the close could not answer a request made after it.
  assert.deepEqual(await invoke('key_source').then((r) => Object.keys(r)), ['ok']);
  assert.equal(host.child.exitCode, null, 'the host keeps running');

  const second = spawnSync(HOST_BIN, [], { env, timeout: 20000, encoding: 'utf8' });
  assert.equal(second.status, 0, second.stderr);
  await waitFor('main shown by the second start', () => mapState(main.id) === 'IsViewable');
  assert.equal(windows().filter((w) => w.name === 'Tarnholm' && w.width === 1280).length, 1);

  probe('close', main.id);
  await waitFor('main hidden again', () => mapState(main.id) === 'IsUnMapped');
  const icon = await tray.line(/icon (\d+) (\d+)/);
  x('xdotool', ['mousemove', icon[1], icon[2], 'mousedown', '1']);
  // The press is in the host's hands before this request is sent; a window it showed for the press
  // would be mapped before the answer comes back.
  await invoke('key_source');
  assert.equal(mapState(main.id), 'IsUnMapped', 'a press alone does nothing');
  x('xdotool', ['mouseup', '1']);
  await waitFor('main shown by the tray click', () => mapState(main.id) === 'IsViewable');
});

test('tray menu: Open Tarnholm then Quit; Quit while hidden exits with 0', async () => {
  const main = mainWindow();
  const icon = await tray.line(/icon (\d+) (\d+)/);
  const menuShown = () => windows().find((w) => w.name === 'Tarnholm' && w.width < 400 &&
    w.height < 200 && w.width > 40 && mapState(w.id) === 'IsViewable');
  // A right click that lands while the previous menu is still closing is eaten by it; try again.
  const openMenu = async () => {
    for (let attempt = 0; ; attempt++) {
      await sleep(300);
      x('xdotool', ['mousemove', icon[1], icon[2], 'click', '3']);
      try {
        return await waitFor('the tray menu', menuShown, 4000);
      } catch (e) {
        if (attempt === 2) throw e;
      }
    }
  };
  // Down from no selection lands on the first entry; with exactly two entries the third Down
  // wraps back to the first, "Open Tarnholm".
  probe('close', main.id);
  await waitFor('main hidden', () => mapState(main.id) === 'IsUnMapped');
  await openMenu();
  x('xdotool', ['key', 'Down', 'Down', 'Down', 'Return']);
  await waitFor('main shown by Open Tarnholm', () => mapState(main.id) === 'IsViewable');
  // Up wraps to the last entry, "Quit".
  probe('close', main.id);
  await waitFor('main hidden', () => mapState(main.id) === 'IsUnMapped');
  await openMenu();
  x('xdotool', ['key', 'Up', 'Return']);
  const result = await Promise.race([host.exited, sleep(15000).then(() => ({ code: 'still running' }))]);
  assert.deepEqual(result, { code: 0, signal: null });
});

test('a start-up failure prints the error and exits non-zero', () => {
  const bad = makeHome();
  try {
    const dataDir = join(bad.home, 'data', 'Tarnholm');
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, 'seal.key'), 'x'.repeat(32));
    chmodSync(join(dataDir, 'seal.key'), 0o644);  // readable by others: refused
    const r = spawnSync(HOST_BIN, [], { env: hostEnv(bad.home, 0), timeout: 20000, encoding: 'utf8' });
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /^error while running Tarnholm: .*seal key/m);
    assert.ok(existsSync(BUILD));
  } finally {
    bad.cleanup();
  }
});
