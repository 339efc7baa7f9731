// Voice end to end in real Chromium against the real server and the development media server, in a
// private network namespace that has nothing but loopback and a link of its own: users hear each
// other, see each other in the channel tree, mute, deafen, switch rooms, share camera and screen, get
// ducked under a priority speaker, hold a push-to-talk key, switch noise suppression in a call, turn
// one person up past full volume (kept across a reload), hear a shared screen's sound at its own
// volume, listen where they may not speak, share a room with a client on the native-core SDK, give up
// their seat when the media server drops them, fill a room of sixteen at once, and are told when the
// media server is gone. The overlay page is drawn from a feed.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { NATIVE_CLIENT_LINK, inNamespace } from './lib/netns.mjs';

const NETNS_MARK = 'TARNHOLM_VOICE_NETNS';

// WebRTC here must never touch the machine's own interfaces: the file runs again inside a user and
// network namespace that has loopback and a link of its own.
await inNamespace(
  import.meta.url,
  { mark: NETNS_MARK, name: 'voice suite in a private network namespace', timeout: 20 * 60_000, setup: NATIVE_CLIENT_LINK },
  suite,
);

async function suite() {
  const { closeAll, launchBrowser } = await import('./lib/browser.mjs');
  const { startServerWithBundle } = await import('./lib/bundle.mjs');
  const { INBOUND_AUDIO, RECORD_PEER_CONNECTIONS, mediaFlags, startMediaServer, writeToneWav } = await import('./lib/media.mjs');
  const { restClient, uniq } = await import('./lib/rest.mjs');
  const { signIn } = await import('./lib/page.mjs');
  const { startServer } = await import('./lib/server.mjs');
  const { en } = await import('./lib/fixtures.mjs');
  const { AccessToken, RoomServiceClient } = await import('livekit-server-sdk');
  const { Client: RoomClient } = await import('./lib/roomclient.mjs');
  const { disposeBots, joinBot } = await import('./lib/rtcnode.mjs');

  const scratch = mkdtempSync(join(tmpdir(), 'tarnholm-voice-'));
  const tone = writeToneWav(join(scratch, 'tone.wav'));
  let media;
  let server;
  let guild;
  let hall;
  let cellar;
  const users = {};
  const pages = {};
  const browsers = [];
  const { api, registerUser } = restClient(() => server.origin);

  async function openAs(user) {
    const b = await launchBrowser(mediaFlags(tone));
    browsers.push(b);
    await b.context.addInitScript(RECORD_PEER_CONNECTIONS);
    const page = await b.context.newPage();
    page.sentOps = [];
    page.on('websocket', (ws) =>
      ws.on('framesent', (f) => {
        const m = /"op":"(voice_[a-z]+)","channel_id":"(\w+)"/.exec(String(f.payload));
        if (m) page.sentOps.push(`${m[1]} ${m[2]}`);
      }),
    );
    return signIn(page, server.origin, user);
  }

  const bar = (page) => page.getByTestId('voice-bar');
  const row = (page, name) => page.locator(`[data-channel="${name}"]`);
  const barButton = (page, key) => bar(page).getByRole('button', { name: en[key], exact: true });

  const channelIds = {};
  /** Joins and waits until the room is up and the join is announced on the gateway. */
  async function joinVoice(page, channel) {
    const announced = page.sentOps.length;
    await row(page, channel).locator('button').first().click();
    await bar(page).waitFor();
    await page.locator('[data-testid="voice-bar"][data-state="connected"]').waitFor({ timeout: 45_000 });
    await bar(page).getByText(channel).waitFor();
    await until(`voice_join for ${channel}`, () => page.sentOps.slice(announced).includes(`voice_join ${channelIds[channel]}`));
  }

  /** Polls `probe` until it gives a truthy value (for `{ ok, ... }`, until `ok`); fails with the last one. */
  async function until(what, probe, timeout = 30_000) {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      last = await probe();
      const done = last && typeof last === 'object' && 'ok' in last ? last.ok : Boolean(last);
      if (done) return last;
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.fail(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  }

  /** Waits until a user's voice plays at `volume` on a page. */
  const heardAt = (what, page, userId, volume, timeout) =>
    until(
      what,
      async () => {
        const now = await playback(page, userId);
        return { ok: now?.volume === volume, now };
      },
      timeout,
    );

  /** Volume and muted flag of the main session's playback element for one remote user. */
  const playback = (page, userId) =>
    page.evaluate((id) => {
      const el = document.querySelector(`audio[data-voice-session="main"][data-voice-identity="${id}"]`);
      return el ? { volume: Math.round(el.volume * 1000) / 1000, muted: el.muted } : null;
    }, userId);

  /** Gain, muted flag and boost of the main session's playback of one remote user's voice or screen sound. */
  const gainOf = (page, userId, source = 'microphone') =>
    page.evaluate(
      ([id, src]) => {
        const el = document.querySelector(`audio[data-voice-session="main"][data-voice-identity="${id}"][data-voice-source="${src}"]`);
        const boost = document.querySelector(`audio[data-voice-boost="${src}"][data-voice-identity="${id}"]`);
        return el ? { gain: Number(el.dataset.voiceGain), volume: Math.round(el.volume * 1000) / 1000, muted: el.muted, boost: !!boost } : null;
      },
      [userId, source],
    );

  /** Bytes and level received for the remote track a playback element plays. */
  const inboundFor = (page, userId, source) =>
    page.evaluate(
      async ([id, src]) => {
        const el = document.querySelector(`audio[data-voice-session="main"][data-voice-identity="${id}"][data-voice-source="${src}"]`);
        const track = el?.srcObject?.getAudioTracks?.()[0];
        if (!track) return null;
        let bytes = 0;
        let level = 0;
        for (const pc of window.__peerConnections ?? []) {
          if (pc.connectionState === 'closed') continue;
          (await pc.getStats()).forEach((st) => {
            if (st.type === 'inbound-rtp' && st.kind === 'audio' && st.trackIdentifier === track.id) {
              bytes += st.bytesReceived ?? 0;
              level = Math.max(level, st.audioLevel ?? 0);
            }
          });
        }
        return { bytes, level };
      },
      [userId, source],
    );

  /** Until the remote track behind a playback element keeps arriving with sound in it. */
  async function arriving(what, page, userId, source) {
    const first = await until(`${what} subscribed`, () => inboundFor(page, userId, source), 20_000);
    await until(what, async () => {
      const now = await inboundFor(page, userId, source);
      return now && now.bytes > first.bytes && now.level > 0 ? now : null;
    });
  }

  /** The loudness (RMS) of what a boost element plays, read from its stream; 0 when it plays nothing. */
  const boostLevel = (page, userId) =>
    page.evaluate(async (id) => {
      const el = document.querySelector(`audio[data-voice-boost="microphone"][data-voice-identity="${id}"]`);
      if (!el?.srcObject) return 0;
      const ctx = new AudioContext();
      const analyser = ctx.createAnalyser();
      ctx.createMediaStreamSource(el.srcObject).connect(analyser);
      const data = new Float32Array(analyser.fftSize);
      let rms = 0;
      for (let i = 0; i < 20 && rms === 0; i++) {
        await new Promise((r) => setTimeout(r, 50));
        analyser.getFloatTimeDomainData(data);
        rms = Math.sqrt(data.reduce((sum, v) => sum + v * v, 0) / data.length);
      }
      await ctx.close();
      return rms;
    }, userId);

  /** What the page's microphone sender (its first audio sender) sends: the suppressor's output, or the capture. */
  const sentMicrophone = (page) =>
    page.evaluate(() => {
      for (const pc of window.__peerConnections ?? []) {
        if (pc.connectionState === 'closed') continue;
        const track = pc.getSenders().find((sender) => sender.track?.kind === 'audio')?.track;
        if (track) return track.label === 'MediaStreamAudioDestinationNode' ? 'processed' : 'capture';
      }
      return null;
    });

  async function audioSettings(page) {
    await page.getByTestId('user-menu').click();
    await page.getByRole('menuitem', { name: en['menu.settings'] }).click();
    const dialog = page.locator('[data-dialog="settings"]');
    await dialog.waitFor();
    await dialog.locator('[role="tab"][data-tab="audio"]').click();
    return dialog;
  }

  const rejoins = (userId) => media.log().split('\n').filter((l) => l.includes(`${userId} (`) && l.includes(' joined ')).length;
  /** Times the media server let a user's session go, for whatever reason. */
  const leaves = (userId) =>
    media.log().split('\n').filter((l) => new RegExp(` ${userId} (left|replaced|lost|timed out|room deleted)`).test(l)).length;

  before(async () => {
    media = await startMediaServer();
    server = await startServerWithBundle(startServer, {
      extraArgs: ['--media-url', media.url, '--livekit-key', media.key],
      env: { TARNHOLM_LIVEKIT_SECRET: media.secret },
    });
    users.owner = await registerUser(uniq('chief'));
    users.ana = await registerUser(uniq('ana'));
    users.bo = await registerUser(uniq('bo'));
    users.cy = await registerUser(uniq('cy'));
    users.dee = await registerUser(uniq('dee'));
    guild = (await api('/servers', { token: users.owner.token, method: 'POST', body: { name: uniq('keep') } })).server;
    const channel = (name) =>
      api(`/servers/${guild.id}/channels`, { token: users.owner.token, method: 'POST', body: { name, kind: 'voice' } });
    hall = await channel('Hall');
    cellar = await channel('Cellar');
    const gallery = await channel('Gallery');
    channelIds.Hall = hall.id;
    channelIds.Cellar = cellar.id;
    channelIds.Gallery = gallery.id;
    for (const u of [users.ana, users.bo, users.cy, users.dee]) {
      const { code } = await api(`/servers/${guild.id}/invites`, { token: users.owner.token, method: 'POST', body: {} });
      await api(`/invites/${code}`, { token: u.token, method: 'POST', body: {} });
    }
    // cy may listen in the gallery but not speak there.
    await api(`/channels/${gallery.id}/overrides`, {
      token: users.owner.token,
      method: 'POST',
      body: { target_type: 'member', target_id: users.cy.id, allow: 0, deny: 8192 },
    });
    pages.ana = await openAs(users.ana);
    pages.bo = await openAs(users.bo);
  });

  after(async () => {
    if (process.env.TARNHOLM_VOICE_MEDIA_LOG && media) writeFileSync(process.env.TARNHOLM_VOICE_MEDIA_LOG, media.log());
    const blocked = await closeAll(browsers).then(() => null, (e) => e);
    await server?.stop();
    await media?.stop();
    await disposeBots();
    rmSync(scratch, { recursive: true, force: true });
    if (blocked) throw blocked;
  });

  describe('voice', () => {
    test('two users in one channel hear each other and see each other listed', async () => {
      const { ana, bo } = pages;
      await joinVoice(ana, 'Hall');
      await joinVoice(bo, 'Hall');
      for (const page of [ana, bo]) {
        const first = await page.evaluate(INBOUND_AUDIO);
        await until('inbound audio growing with a level', async () => {
          const now = await page.evaluate(INBOUND_AUDIO);
          return now.bytes > first.bytes && now.level > 0 ? now : null;
        });
        await row(page, 'Hall').getByTestId('voice-count').filter({ hasText: '2' }).waitFor();
        for (const u of [users.ana, users.bo]) await page.locator(`[data-testid="voice-presence"] li[data-user="${u.name}"]`).waitFor();
      }
      assert.deepEqual(ana.sentOps, [`voice_join ${hall.id}`]);
    });

    test('mute shows on the other side; deafening silences every voice and closes the microphone', async () => {
      const { ana, bo } = pages;
      const anaTile = bo.locator(`[data-voice-tile="${users.ana.id}"]`);
      await anaTile.and(bo.locator('[data-mic="on"]')).waitFor();
      await barButton(ana, 'voice.mute').click();
      await anaTile.and(bo.locator('[data-mic="off"]')).waitFor();
      await barButton(ana, 'voice.unmute').click();
      await anaTile.and(bo.locator('[data-mic="on"]')).waitFor();

      await barButton(ana, 'voice.deafen').click();
      await barButton(ana, 'voice.undeafen').waitFor();
      await barButton(ana, 'voice.unmute').waitFor();
      assert.deepEqual(await playback(ana, users.bo.id), { volume: 1, muted: true });
      await barButton(ana, 'voice.undeafen').click();
      assert.deepEqual(await playback(ana, users.bo.id), { volume: 1, muted: false });
      // Undeafening leaves the microphone closed.
      await barButton(ana, 'voice.unmute').click();
      await barButton(ana, 'voice.mute').waitFor();
    });

    test('per-user and master volumes survive a reload', async () => {
      const { bo } = pages;
      await bo.evaluate(
        ([id]) => {
          localStorage.setItem('tmh_aud_master', '80');
          localStorage.setItem('tmh_uservol', JSON.stringify({ [id]: 50 }));
        },
        [users.ana.id],
      );
      await bo.reload();
      await bo.locator('main[data-page="shell"]').waitFor();
      await joinVoice(bo, 'Hall');
      await heardAt('ana played at 80 % × 50 %', bo, users.ana.id, 0.4);
    });

    test('switching channel leaves the old one before joining the new one', async () => {
      const { ana, bo } = pages;
      bo.sentOps.length = 0;
      await joinVoice(bo, 'Cellar');
      assert.deepEqual(bo.sentOps, [`voice_leave ${hall.id}`, `voice_join ${cellar.id}`]);
      await row(ana, 'Cellar').getByTestId('voice-count').filter({ hasText: '1' }).waitFor();
      await row(ana, 'Hall').getByTestId('voice-count').filter({ hasText: '1' }).waitFor();
      await ana.locator(`[data-testid="voice-presence"] li[data-user="${users.bo.name}"]`).waitFor();
      await joinVoice(bo, 'Hall');
    });

    test('camera and screen tiles appear on the other side and go when stopped', async () => {
      const { ana, bo } = pages;
      const tile = (source) => bo.locator(`[data-video-tile="${source}"][data-identity="${users.ana.id}"]`);
      const playing = (source) =>
        tile(source).locator('video').evaluate((v) => v.videoWidth > 0 && v.readyState >= 2).catch(() => false);
      // The shared screen's sound goes with its picture: nothing of a stopped share stays published.
      const screenSound = bo.locator(`audio[data-voice-identity="${users.ana.id}"][data-voice-source="screen_share_audio"]`);
      const shareStopped = async () => {
        await tile('screen').waitFor({ state: 'detached' });
        await screenSound.waitFor({ state: 'detached' });
      };

      await barButton(ana, 'voice.camera').click();
      await tile('camera').waitFor({ timeout: 20_000 });
      await until('the camera picture', () => playing('camera'), 20_000);
      await barButton(ana, 'voice.camera').click();
      await tile('camera').waitFor({ state: 'detached' });

      await barButton(ana, 'voice.shareScreen').click();
      await tile('screen').waitFor({ timeout: 20_000 });
      await until('the screen picture', () => playing('screen'), 20_000);
      await barButton(ana, 'voice.shareScreen').click();
      await shareStopped();

      // After a share is stopped, the camera and then a second share still work, without the
      // session dropping and joining again (a refused renegotiation answer used to do that).
      const complaints = [];
      const note = (m) => {
        if (/BUNDLE/.test(m.text())) complaints.push(m.text());
      };
      ana.on('console', note);
      const joinsBefore = rejoins(users.ana.id);
      const leavesBefore = leaves(users.ana.id);
      try {
        await barButton(ana, 'voice.camera').click();
        await tile('camera').waitFor({ timeout: 20_000 });
        await until('the camera picture after a share', () => playing('camera'), 20_000);
        await barButton(ana, 'voice.shareScreen').click();
        await tile('screen').waitFor({ timeout: 20_000 });
        await until('the second screen picture', () => playing('screen'), 20_000);
        assert.ok(await playing('camera'), 'the camera plays beside the second share');
        await barButton(ana, 'voice.shareScreen').click();
        await shareStopped();
        await barButton(ana, 'voice.camera').click();
        await tile('camera').waitFor({ state: 'detached' });
        // A third share, alone: the m-lines of the stopped ones are used again.
        await barButton(ana, 'voice.shareScreen').click();
        await tile('screen').waitFor({ timeout: 20_000 });
        await until('the third screen picture', () => playing('screen'), 20_000);
        await barButton(ana, 'voice.shareScreen').click();
        await shareStopped();
      } finally {
        ana.off('console', note);
      }
      assert.equal(rejoins(users.ana.id), joinsBefore, 'the session stayed up');
      assert.equal(leaves(users.ana.id), leavesBefore, 'the session never left');
      assert.deepEqual(complaints, []);
    });

    test('a priority speaker talking ducks everybody else to a quarter', async () => {
      const { bo } = pages;
      const chief = await openAs(users.owner);
      pages.owner = chief;
      // Before the priority speaker is heard: ana at master × her own volume.
      await heardAt('ana unducked', bo, users.ana.id, 0.4);
      await joinVoice(chief, 'Hall');
      await heardAt('ana ducked while the chief talks', bo, users.ana.id, 0.1);
      assert.equal((await playback(bo, users.owner.id))?.volume, 0.8, 'the priority speaker is never ducked');
      await barButton(chief, 'voice.mute').click();
      await heardAt('ana back once the chief is silent', bo, users.ana.id, 0.4);
    });

    test('a push-to-talk key held in the page opens the microphone exactly while it is down', async () => {
      const { ana, bo } = pages;
      const boSeenByAna = (state) => ana.locator(`[data-voice-tile="${users.bo.id}"]${state}`);
      await barButton(bo, 'voice.mute').waitFor();
      // Without push-to-talk mode a press toggles and a release does nothing.
      await bo.keyboard.press('F8');
      await barButton(bo, 'voice.unmute').waitFor();
      await boSeenByAna('[data-mic="off"]').waitFor();
      await bo.keyboard.press('F8');
      await barButton(bo, 'voice.mute').waitFor();
      await boSeenByAna('[data-mic="on"]').waitFor();

      await bo.evaluate(() => localStorage.setItem('tmh_ptt', '1'));
      try {
        // In push-to-talk mode a release closes the microphone, whatever it was before.
        await bo.keyboard.press('F8');
        await barButton(bo, 'voice.unmute').waitFor();
        await boSeenByAna('[data-mic="off"][data-speaking="false"]').waitFor();
        for (let round = 1; round <= 2; round++) {
          await bo.keyboard.down('F8');
          await barButton(bo, 'voice.mute').waitFor();
          await boSeenByAna('[data-mic="on"][data-speaking="true"]').waitFor({ timeout: 20_000 });
          await bo.keyboard.up('F8');
          await barButton(bo, 'voice.unmute').waitFor();
          await boSeenByAna('[data-mic="off"][data-speaking="false"]').waitFor({ timeout: 20_000 });
        }
        // Joining in push-to-talk mode leaves the microphone closed until the key is held: the
        // microphone goes out muted, so the others never see it open, not even for a moment.
        await joinVoice(bo, 'Cellar');
        await ana.evaluate((id) => {
          window.__openMicSeen = false;
          const check = () => {
            if (document.querySelector(`[data-voice-tile="${id}"][data-mic="on"]`)) window.__openMicSeen = true;
          };
          window.__micWatch = new MutationObserver(check);
          window.__micWatch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-mic'] });
        }, users.bo.id);
        await joinVoice(bo, 'Hall');
        await barButton(bo, 'voice.unmute').waitFor();
        await boSeenByAna('[data-mic="off"][data-speaking="false"]').waitFor({ timeout: 20_000 });
        await new Promise((r) => setTimeout(r, 1000));
        assert.equal(await ana.evaluate(() => (window.__micWatch.disconnect(), window.__openMicSeen)), false, 'the microphone never showed open');
        await bo.keyboard.down('F8');
        await boSeenByAna('[data-mic="on"][data-speaking="true"]').waitFor({ timeout: 20_000 });
        await bo.keyboard.up('F8');
        await boSeenByAna('[data-mic="off"]').waitFor({ timeout: 20_000 });
      } finally {
        await bo.evaluate(() => localStorage.removeItem('tmh_ptt'));
      }
    });

    test('noise suppression is on by default and switches in a call without dropping it', async () => {
      const { ana, bo } = pages;
      await until('the suppressed microphone sent', async () => (await sentMicrophone(ana)) === 'processed');
      const joinedBefore = rejoins(users.ana.id);
      const dialog = await audioSettings(ana);
      const toggle = dialog.locator('[data-switch="noiseSuppression"]');
      assert.equal(await toggle.getAttribute('aria-checked'), 'true');
      await toggle.click();
      await until('the capture sent as it is', async () => (await sentMicrophone(ana)) === 'capture');
      await arriving('ana heard without the suppressor', bo, users.ana.id, 'microphone');
      await toggle.click();
      await until('the suppressed microphone sent again', async () => (await sentMicrophone(ana)) === 'processed');
      await arriving('ana heard through the suppressor', bo, users.ana.id, 'microphone');

      // A suppressor that cannot start is said so in the page, and the microphone goes out as it
      // is: never silence in place of the voice.
      assert.equal(await ana.getByTestId('voice-error').count(), 0);
      // An engine whose audio worklets fail to load, as a locked-down web view's may.
      const worklets = (fail) =>
        ana.evaluate((off) => {
          const proto = window.AudioWorklet.prototype;
          if (off) {
            window.__addModule ??= proto.addModule;
            proto.addModule = () => Promise.reject(new DOMException('refused', 'AbortError'));
          } else {
            proto.addModule = window.__addModule;
          }
        }, fail);
      await worklets(true);
      try {
        await toggle.click();
        await until('the capture sent as it is', async () => (await sentMicrophone(ana)) === 'capture');
        await toggle.click();
        await ana.getByTestId('voice-error').filter({ hasText: en['voice.errorNoiseSuppression'] }).waitFor();
        assert.equal(await sentMicrophone(ana), 'capture');
        await arriving('ana heard while the suppressor cannot start', bo, users.ana.id, 'microphone');
      } finally {
        await worklets(false);
      }
      await toggle.click();
      await toggle.click();
      await until('the suppressed microphone sent once it can start', async () => (await sentMicrophone(ana)) === 'processed');
      await ana.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await ana.getByTestId('voice-error').getByRole('button', { name: en['voice.dismiss'] }).click();
      await ana.getByTestId('voice-error').waitFor({ state: 'detached' });
      assert.equal(rejoins(users.ana.id), joinedBefore, 'the call stayed up');
    });

    test('a person turned up past full volume plays louder, from their row or their card, and stays so after a reload', async () => {
      const { bo } = pages;
      // bo's master is 80 % (set above); ana was at 50 %.
      await heardAt('ana at 80 % × 50 %', bo, users.ana.id, 0.4);
      const row = bo.locator(`[data-testid="voice-presence"] li[data-user="${users.ana.name}"]`);
      await row.hover();
      await row.locator(`[data-volume-toggle="${users.ana.id}"]`).click();
      await row.locator('input[data-volume-kind="voice"]').fill('150');
      await until('ana boosted to 120 %', async () => {
        const now = await gainOf(bo, users.ana.id);
        return { ok: now?.gain === 1.2 && now.boost && now.muted, now };
      });
      assert.ok((await boostLevel(bo, users.ana.id)) > 0, 'the boosted voice carries sound');

      // The card of the same person shows the same value and moves it too.
      await bo.locator(`[data-member="${users.ana.id}"]`).click();
      const card = bo.locator(`[data-card="profile"][data-user="${users.ana.id}"]`);
      const cardSlider = card.locator('input[data-volume-kind="voice"]');
      assert.equal(await cardSlider.inputValue(), '150');
      await cardSlider.fill('30');
      await until('ana back under full volume', async () => {
        const now = await gainOf(bo, users.ana.id);
        return { ok: now?.gain === 0.24 && now.volume === 0.24 && !now.boost && !now.muted, now };
      });
      assert.equal(await row.locator('input[data-volume-kind="voice"]').inputValue(), '30');
      await cardSlider.fill('200');
      await bo.keyboard.press('Escape');

      await bo.reload();
      await bo.locator('main[data-page="shell"]').waitFor();
      await joinVoice(bo, 'Hall');
      await until('ana at 80 % × 200 % after the reload', async () => {
        const now = await gainOf(bo, users.ana.id);
        return { ok: now?.gain === 1.6 && now.boost, now };
      });
      assert.ok((await boostLevel(bo, users.ana.id)) > 0, 'the boosted voice carries sound after the reload');
    });

    test("a shared screen's sound is heard on the other side at a volume of its own", async () => {
      const { ana, bo } = pages;
      await barButton(bo, 'voice.shareScreen').click();
      await ana.locator(`[data-video-tile="screen"][data-identity="${users.bo.id}"]`).waitFor({ timeout: 20_000 });
      await arriving("bo's screen sound", ana, users.bo.id, 'screen_share_audio');
      const voiceBefore = await gainOf(ana, users.bo.id);

      const slider = ana.locator(`[data-video-tile="screen"][data-identity="${users.bo.id}"] input[data-volume-kind="screen"]`);
      await slider.fill('40');
      await until("bo's screen sound at 40 %", async () => {
        const now = await gainOf(ana, users.bo.id, 'screen_share_audio');
        return { ok: now?.gain === 0.4 && now.volume === 0.4, now };
      });
      assert.deepEqual(await gainOf(ana, users.bo.id), voiceBefore, "bo's voice keeps its own volume");

      await barButton(bo, 'voice.shareScreen').click();
      await ana.locator(`audio[data-voice-identity="${users.bo.id}"][data-voice-source="screen_share_audio"]`).waitFor({ state: 'detached' });
      assert.deepEqual(await ana.evaluate(() => JSON.parse(localStorage.getItem('tmh_screenvol'))), { [users.bo.id]: 40 });
    });

    test('the overlay page draws the feed', async () => {
      const b = await launchBrowser();
      browsers.push(b);
      const page = await b.context.newPage();
      await page.addInitScript(() => {
        window.__overlayListeners = [];
        window.__HOST_BRIDGE__ = {
          invoke: async () => null,
          emit: async () => {},
          listen: async (event, cb) => {
            if (event === 'voice-overlay') window.__overlayListeners.push(cb);
            return () => {};
          },
        };
      });
      await page.setViewportSize({ width: 240, height: 320 });
      await page.goto(`${server.origin}/overlay.html`);
      await page.waitForFunction(() => window.__overlayListeners.length > 0);
      const feed = (payload) => page.evaluate((p) => window.__overlayListeners.forEach((cb) => cb(p)), payload);
      const long = 'Sir Reginald of the Exceedingly Long Name';
      await feed({
        room: 'Hall',
        talkers: [
          { identity: '1', name: 'Ana', speaking: true, micOn: true },
          { identity: '2', name: long, speaking: false, micOn: false },
        ],
      });
      await page.locator('.ov').waitFor();
      const drawn = await page.evaluate(() => ({
        head: document.querySelector('.ov-head').textContent,
        lines: [...document.querySelectorAll('.ov-talker')].map((l) => ({
          name: l.querySelector('.ov-name').textContent,
          speaking: l.classList.contains('speaking'),
          muted: !!l.querySelector('.ov-mute'),
          border: getComputedStyle(l).borderColor,
          dot: getComputedStyle(l.querySelector('.ov-dot')).backgroundColor,
        })),
        cut: (() => {
          const n = document.querySelectorAll('.ov-name')[1];
          return n.scrollWidth > n.clientWidth && getComputedStyle(n).textOverflow === 'ellipsis';
        })(),
        background: getComputedStyle(document.body).backgroundColor,
      }));
      assert.equal(drawn.head, 'Hall');
      assert.deepEqual(drawn.lines.map(({ name, speaking, muted }) => ({ name, speaking, muted })), [
        { name: 'Ana', speaking: true, muted: false },
        { name: long, speaking: false, muted: true },
      ]);
      assert.equal(drawn.lines[0].border, 'rgb(58, 208, 122)');
      assert.equal(drawn.lines[0].dot, 'rgb(58, 208, 122)');
      assert.equal(drawn.lines[1].dot, 'rgb(90, 96, 114)');
      assert.ok(drawn.cut, 'a long name is cut with an ellipsis');
      assert.equal(drawn.background, 'rgba(0, 0, 0, 0)');

      await feed({ room: null, talkers: [{ identity: '1', name: 'Ana', speaking: false, micOn: true }] });
      await page.locator('.ov-head', { hasText: 'Voice' }).waitFor();
      await feed({ room: 'Hall', talkers: [] });
      await page.locator('.ov').waitFor({ state: 'detached' });
    });

    test('a member who may not speak joins, hears, and is told so', async () => {
      const cy = await openAs(users.cy);
      pages.cy = cy;
      const { ana } = pages;
      await joinVoice(cy, 'Gallery');
      await cy.getByTestId('voice-listen-only').filter({ hasText: en['voice.listenOnly'] }).waitFor();
      assert.equal(await barButton(cy, 'voice.mute').count() + (await barButton(cy, 'voice.unmute').count()), 0, 'no microphone button');
      // ana speaks in the gallery; cy hears her.
      await joinVoice(ana, 'Gallery');
      const first = await cy.evaluate(INBOUND_AUDIO);
      await until('cy hearing ana', async () => {
        const now = await cy.evaluate(INBOUND_AUDIO);
        return now.bytes > first.bytes && now.level > 0 ? now : null;
      });
      await cy.locator(`[data-voice-tile="${users.ana.id}"]`).waitFor();
      await ana.locator(`[data-voice-tile="${users.cy.id}"][data-mic="off"]`).waitFor();
      await joinVoice(ana, 'Hall');
    });

    test('a client on the native-core SDK hears the room, is heard, and sees a member leave', async () => {
      const { ana, bo } = pages;
      const { token } = await api(`/channels/${hall.id}/voice-token`, { token: users.dee.token, method: 'POST', body: {} });
      const bot = await joinBot(media.url, token);
      try {
        await bot.publishTone();
        // ana's fake microphone plays a tone: the bot receives frames that carry it.
        await until('the bot hearing the room', () => bot.heard.loud > 50);
        await ana.locator(`[data-voice-tile="${users.dee.id}"]`).waitFor();
        await arriving('the bot heard by ana', ana, users.dee.id, 'microphone');
        await bo.locator(`[data-voice-tile="${users.dee.id}"]`).waitFor();
        // bo leaves the hall, and the bot sees it.
        await barButton(bo, 'voice.disconnect').click();
        await bar(bo).waitFor({ state: 'detached' });
        await until('the bot seeing bo leave', () =>
          bot.events.some((e) => e.name === 'participantDisconnected' && e.identity === String(users.bo.id)));
      } finally {
        await bot.leave();
      }
      await ana.locator(`[data-voice-tile="${users.dee.id}"]`).waitFor({ state: 'detached' });
    });

    test('a media connection that drops for good gives up the seat', async () => {
      const { ana, bo } = pages;
      await joinVoice(bo, 'Hall');
      const boListed = ana.locator(`[data-testid="voice-presence"] li[data-user="${users.bo.name}"]`);
      await boListed.waitFor();
      const seated = Number(await row(ana, 'Hall').getByTestId('voice-count').textContent());
      bo.sentOps.length = 0;
      // The media server ends bo's connection; bo's gateway connection stays up.
      await new RoomServiceClient(media.url, media.key, media.secret).removeParticipant(String(hall.id), String(users.bo.id));
      await bar(bo).waitFor({ state: 'detached' });
      await until('voice_leave from bo', () => bo.sentOps.includes(`voice_leave ${hall.id}`));
      // No ghost seat: everybody sees bo gone from the channel.
      await boListed.waitFor({ state: 'detached' });
      await row(ana, 'Hall').getByTestId('voice-count').filter({ hasText: String(seated - 1) }).waitFor();
    });

    test('sixteen participants joining at once all receive each other', async () => {
      // Light clients on the room protocol, so that a room of sixteen fits beside the browsers.
      const size = 16;
      const clients = [];
      try {
        for (let i = 0; i < size; i++) {
          const at = new AccessToken(media.key, media.secret, { identity: `crowd${i}`, name: `crowd ${i}` });
          at.addGrant({ roomJoin: true, room: 'crowd', canPublish: true, canSubscribe: true });
          clients.push(new RoomClient(media.url, await at.toJwt(), `crowd${i}`));
        }
        await Promise.all(clients.map((c) => c.publish()));
        const flowing = (c) => c.pub.connectionState === 'connected' && c.sub.connectionState === 'connected' && c.heard() === size - 1;
        await until(
          'every subscription of the room carrying packets',
          () => ({ ok: clients.every(flowing), streams: clients.map((c) => `${c.pub.connectionState}/${c.sub.connectionState}/${c.heard()}`) }),
          120_000,
        );
      } finally {
        await Promise.all(clients.map((c) => c.close().catch(() => {})));
      }
    });

    test('a media server that is gone is reported in the page', async () => {
      const { ana } = pages;
      await barButton(ana, 'voice.disconnect').click();
      await bar(ana).waitFor({ state: 'detached' });
      await media.stop();
      await row(ana, 'Cellar').locator('button').first().click();
      await ana.getByTestId('voice-error').filter({ hasText: en['voice.errorUnreachable'] }).waitFor({ timeout: 45_000 });
      await bar(ana).waitFor({ state: 'detached' });
    });
  });
}
