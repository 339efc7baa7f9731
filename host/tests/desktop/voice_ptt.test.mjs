// Push-to-talk through the real host: a user signs in inside the host, turns push-to-talk on from
// the user menu and joins a voice channel on the development media server; then, while another
// X window has the keyboard focus, holding the key opens the microphone and letting go closes it,
// as the host's own page and another member (in Chromium) both see; the microphone goes out through
// the noise suppressor.
//
// The page bundle inside the host talks to the server origin compiled into it (port 8080), so the
// whole file runs in a private user and network namespace: the fixed port is free there and WebRTC
// never leaves the machine. The X server is reached through its socket file.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { inNamespace } from '../../../e2e/lib/netns.mjs';

const NETNS_MARK = 'TARNHOLM_HOST_VOICE_NETNS';
const BUNDLE_ORIGIN = 'http://127.0.0.1:8080';
// The host's web engine leaves loopback out of WebRTC whatever flags it is given, so besides
// loopback the namespace gets a pair of linked interfaces with a private address, which also
// never leads outside it.
const NETNS_SETUP = [
  'ip link add tmh0 type veth peer name tmh1',
  'ip addr add 10.77.0.1/24 dev tmh0',
  'ip link set tmh0 up',
  'ip link set tmh1 up',
];

await inNamespace(
  import.meta.url,
  { mark: NETNS_MARK, name: 'host push-to-talk in a private network namespace', timeout: 10 * 60_000, setup: NETNS_SETUP },
  suite,
);

async function suite() {
  const { HOST_BIN, PROBE_BIN, freePort, hostEnv, makeHome, mainWindow, probeProcess, startHost, x } = await import('./harness.mjs');
  const { pageSession, waitFor } = await import('./cdp.mjs');
  const { closeAll, launchBrowser } = await import('../../../e2e/lib/browser.mjs');
  const { mediaFlags, startMediaServer, writeToneWav } = await import('../../../e2e/lib/media.mjs');
  const { restClient, uniq } = await import('../../../e2e/lib/rest.mjs');
  const { signIn } = await import('../../../e2e/lib/page.mjs');
  const { SERVER_BIN, startServer } = await import('../../../e2e/lib/server.mjs');
  const { en } = await import('../../../e2e/lib/fixtures.mjs');

  const scratch = mkdtempSync(join(tmpdir(), 'tarnholm-host-voice-'));
  const tone = writeToneWav(join(scratch, 'tone.wav'));
  const browsers = [];
  let media, server, home, host, page, bo, ana, boUser, sink;
  const { api, registerUser } = restClient(() => server.origin);

  const WAIT = 60_000;
  /** The host page evaluates `expression` to true. */
  const hostShows = async (what, expression, timeout = WAIT) => {
    try {
      return await waitFor(what, () => page.eval(expression), timeout);
    } catch (e) {
      // What the page and the host said, so a failure here can be read without a rerun.
      const shown = await page
        .eval(`[document.querySelector('[data-testid="voice-bar"]')?.outerHTML, document.querySelector('[data-testid="voice-error"]')?.textContent]`)
        .catch((err) => err.message);
      throw new Error(`${e.message}\npage: ${JSON.stringify(shown)}\nhost log:\n${host.log().slice(-4000)}`);
    }
  };
  const escape = (s) => JSON.stringify(s);

  before(async () => {
    // A missing part of the desktop is a failure here, never a skipped test.
    assert.ok(process.env.DISPLAY, 'no X display (run under Xvfb)');
    x('xdotool', ['version']);
    for (const bin of [HOST_BIN, PROBE_BIN, SERVER_BIN]) assert.ok(existsSync(bin), `${bin} is not built`);

    media = await startMediaServer();
    server = await startServer({
      extraArgs: ['--listen', BUNDLE_ORIGIN.slice('http://'.length), '--media-url', media.url, '--livekit-key', media.key],
      env: { TARNHOLM_LIVEKIT_SECRET: media.secret },
    });
    assert.equal(server.origin, BUNDLE_ORIGIN);
    ana = await registerUser(uniq('ana'));
    boUser = await registerUser(uniq('bo'));
    const guild = (await api('/servers', { token: ana.token, method: 'POST', body: { name: uniq('keep') } })).server;
    await api(`/servers/${guild.id}/channels`, { token: ana.token, method: 'POST', body: { name: 'Hall', kind: 'voice' } });
    const { code } = await api(`/servers/${guild.id}/invites`, { token: ana.token, method: 'POST', body: {} });
    await api(`/invites/${code}`, { token: boUser.token, method: 'POST', body: {} });

    // The other member, in Chromium, is in the room first.
    const b = await launchBrowser(mediaFlags(tone));
    browsers.push(b);
    bo = await signIn(await b.context.newPage(), server.origin, boUser);
    await bo.locator('[data-channel="Hall"] button').first().click();
    await bo.locator('[data-testid="voice-bar"][data-state="connected"]').waitFor({ timeout: WAIT });

    home = makeHome();
    const port = await freePort();
    // Fake devices: the microphone plays the tone, and no prompt asks for it.
    const flags = [
      '--disable-gpu',
      '--allow-loopback-in-peer-connection',
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      `--use-file-for-fake-audio-capture=${tone}`,
    ];
    host = startHost(hostEnv(home.home, port, { QTWEBENGINE_CHROMIUM_FLAGS: flags.join(' ') }));
    page = await pageSession(port, /^\/login/, WAIT);
  });

  after(async () => {
    sink?.stop();
    page?.close();
    await host?.stop();
    const closed = await closeAll(browsers).then(() => null, (e) => e);
    await server?.stop();
    await media?.stop();
    home?.cleanup();
    rmSync(scratch, { recursive: true, force: true });
    if (closed) throw closed;
  });

  test('a held push-to-talk key opens the microphone while another window has the focus', { timeout: 6 * 60_000 }, async () => {
    // Sign in with the form.
    await hostShows('the sign-in form', 'document.querySelector("form input[name=password]") !== null');
    await page.type('document.querySelector("form input[name=username]")', ana.name);
    await page.type('document.querySelector("form input[name=password]")', 'correct horse 1');
    await page.click('document.querySelector("form button[type=submit]")');
    await hostShows('the shell', 'location.pathname === "/" && document.querySelector(\'main[data-page="shell"]\') !== null');

    // Push-to-talk on from the user menu.
    await hostShows('the user menu', 'document.querySelector(\'[data-testid="user-menu"]\') !== null');
    await page.click('document.querySelector(\'[data-testid="user-menu"]\')');
    const pttItem = `[...document.querySelectorAll('[role="menuitemcheckbox"]')].find(e => e.textContent.includes(${escape(en['menu.pushToTalk'])}))`;
    await hostShows('the push-to-talk item', `${pttItem} !== undefined`);
    await page.click(pttItem);
    await hostShows('push-to-talk on', `localStorage.getItem('tmh_ptt') === '1' && ${pttItem}?.getAttribute('aria-checked') === 'true'`);
    await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await hostShows('the menu closed', 'document.querySelector(\'[role="menu"]\') === null');

    // The page's peer connections, kept so the microphone it sends can be read (the media library
    // is loaded at the join, after this).
    await page.eval(`(() => {
      const Original = window.RTCPeerConnection;
      window.__peerConnections = [];
      window.RTCPeerConnection = class extends Original {
        constructor(...args) {
          super(...args);
          window.__peerConnections.push(this);
        }
      };
    })()`);

    // Join the room the other member is in. On a starved machine the media library can give up
    // on its first connection and the page says the voice server cannot be reached; the user then
    // clicks again, and so does this test (the connection itself is the browser suite's subject).
    const outcome = `document.querySelector('[data-testid="voice-bar"][data-state="connected"]') ? 'connected'
      : document.querySelector('[data-testid="voice-error"]')?.textContent ?? null`;
    for (let attempt = 1; ; attempt++) {
      await page.click('document.querySelector(\'[data-channel="Hall"] button\')');
      if (attempt > 1) await hostShows('the last message cleared', 'document.querySelector(\'[data-testid="voice-error"]\') === null');
      const got = await hostShows('connected or refused', outcome);
      if (got === 'connected') break;
      if (got !== en['voice.errorUnreachable'] || attempt === 3) assert.fail(`joining failed (attempt ${attempt}): ${got}`);
    }
    await bo.locator(`[data-voice-tile="${ana.id}"]`).waitFor({ timeout: WAIT });

    // Another program takes the keyboard focus.
    sink = probeProcess('sink', '600');
    const sinkId = parseInt((await sink.line(/ready (0x[0-9a-f]+)/))[1], 16);
    const focused = () => parseInt(x('xdotool', ['getwindowfocus']).trim(), 10);
    await waitFor('the other window focused', () => focused() === sinkId);
    assert.notEqual(focused(), parseInt(mainWindow().id, 16));

    const ownMic = (state) => `document.querySelector('[data-voice-tile="${ana.id}"]')?.getAttribute('data-mic') === '${state}'`;
    const seenByBo = (state) => bo.locator(`[data-voice-tile="${ana.id}"]${state}`).waitFor({ timeout: WAIT });

    // In push-to-talk mode a release closes the microphone whatever it was before (a join opens it).
    x('xdotool', ['keydown', 'F8']);
    x('xdotool', ['keyup', 'F8']);
    await hostShows('the microphone closed by the release', ownMic('off'));
    await seenByBo('[data-mic="off"][data-speaking="false"]');

    for (let round = 1; round <= 2; round++) {
      // A held key repeats its key-down; the microphone opens once and stays open.
      x('xdotool', ['keydown', 'F8', 'keydown', 'F8']);
      await hostShows(`round ${round}: the microphone open while held`, ownMic('on'));
      await seenByBo('[data-mic="on"][data-speaking="true"]');
      assert.equal(focused(), sinkId, 'the focus stayed with the other window');
      x('xdotool', ['keyup', 'F8']);
      await hostShows(`round ${round}: the microphone closed on release`, ownMic('off'));
      await seenByBo('[data-mic="off"][data-speaking="false"]');
    }
    // The focused program got the key as well: the host only listens.
    await sink.line(/key F8/);
    // The host's engine ran the microphone's noise suppressor (its worklet and WebAssembly come
    // from the bundle under the host's own scheme): a suppressor that could not start says so.
    assert.equal(await page.eval('document.querySelector(\'[data-testid="voice-error"]\')?.textContent ?? null'), null);
    const sent = `(() => {
      for (const pc of window.__peerConnections) {
        const track = pc.getSenders().find((sender) => sender.track?.kind === 'audio')?.track;
        if (track) return track.label;
      }
      return null;
    })()`;
    assert.equal(await page.eval(sent), 'MediaStreamAudioDestinationNode', 'the suppressed microphone is sent');
  });
}
