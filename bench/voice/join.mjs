// Prints: the time from a click on a voice channel to the first remote audio packet received in
// that page (median, min and max of N joins; default 10), with real Chromium, the real server and
// the development media server, in a loopback-only network namespace. One user stays in the room
// talking; the other joins, waits for the first packet, and leaves again.
// Run after building (scripts/test builds build/native):
//   node bench/voice/join.mjs [joins]
import { availableParallelism, loadavg } from 'node:os';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inLoopbackNamespace } from '../lib/netns.mjs';

async function main() {
  const { launchBrowser } = await import('../../e2e/lib/browser.mjs');
  const { startServerWithBundle } = await import('../../e2e/lib/bundle.mjs');
  const { RECORD_PEER_CONNECTIONS, mediaFlags, startMediaServer, writeToneWav } = await import('../../e2e/lib/media.mjs');
  const { restClient, uniq } = await import('../../e2e/lib/rest.mjs');
  const { startServer } = await import('../../e2e/lib/server.mjs');

  const joins = Number(process.argv[2] ?? 10);
  const scratch = mkdtempSync(join(tmpdir(), 'tarnholm-voicebench-'));
  const tone = writeToneWav(join(scratch, 'tone.wav'));
  const media = await startMediaServer();
  const server = await startServerWithBundle(startServer, {
    extraArgs: ['--media-url', media.url, '--livekit-key', media.key],
    env: { TARNHOLM_LIVEKIT_SECRET: media.secret },
  });
  const browsers = [];
  try {
    const { api, registerUser } = restClient(() => server.origin);
    const talker = await registerUser(uniq('talker'));
    const listener = await registerUser(uniq('listener'));
    const guild = (await api('/servers', { token: talker.token, method: 'POST', body: { name: uniq('bench') } })).server;
    await api(`/servers/${guild.id}/channels`, { token: talker.token, method: 'POST', body: { name: 'Hall', kind: 'voice' } });
    const { code } = await api(`/servers/${guild.id}/invites`, { token: talker.token, method: 'POST', body: {} });
    await api(`/invites/${code}`, { token: listener.token, method: 'POST', body: {} });

    const open = async (user) => {
      const b = await launchBrowser(mediaFlags(tone));
      browsers.push(b);
      await b.context.addInitScript(RECORD_PEER_CONNECTIONS);
      const page = await b.context.newPage();
      await page.goto(`${server.origin}/login`);
      await page.evaluate(([a, r]) => {
        localStorage.setItem('tmh_access', a);
        localStorage.setItem('tmh_refresh', r);
      }, [user.token, user.refresh]);
      await page.goto(`${server.origin}/`);
      await page.locator('[data-channel="Hall"] button').first().waitFor();
      return page;
    };
    const a = await open(talker);
    await a.locator('[data-channel="Hall"] button').first().click();
    await a.locator('[data-testid="voice-bar"][data-state="connected"]').waitFor({ timeout: 60_000 });
    const b = await open(listener);

    const times = [];
    for (let i = 0; i < joins; i++) {
      const ms = await b.evaluate(async () => {
        const t0 = performance.now();
        document.querySelector('[data-channel="Hall"] button').click();
        for (;;) {
          for (const pc of window.__peerConnections) {
            if (pc.connectionState === 'closed') continue;
            const stats = await pc.getStats();
            let got = false;
            stats.forEach((s) => {
              if (s.type === 'inbound-rtp' && s.kind === 'audio' && s.packetsReceived > 0) got = true;
            });
            if (got) return performance.now() - t0;
          }
          if (performance.now() - t0 > 30_000) return NaN;
          await new Promise((r) => setTimeout(r, 5));
        }
      });
      times.push(ms);
      console.log(`join ${i + 1}: ${ms.toFixed(0)} ms`);
      await b.locator('[data-testid="voice-bar"][data-state="connected"]').waitFor({ timeout: 60_000 });
      await b.getByTestId('voice-bar').getByRole('button', { name: 'Disconnect' }).click();
      await b.getByTestId('voice-bar').waitFor({ state: 'detached' });
      await new Promise((r) => setTimeout(r, 500));
    }
    const sorted = times.filter(Number.isFinite).sort((x, y) => x - y);
    const median = sorted.length % 2 ? sorted[(sorted.length - 1) / 2] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
    // Figures from a shared machine mean little without how busy it was.
    console.log(`machine load average (1 min): ${loadavg()[0].toFixed(1)} on ${availableParallelism()} cores`);
    console.log(
      `join to first remote audio packet: median ${median.toFixed(0)} ms, min ${sorted[0].toFixed(0)} ms, max ${sorted.at(-1).toFixed(0)} ms over ${sorted.length} of ${joins} joins`,
    );
  } finally {
    for (const br of browsers) await br.close();
    await server.stop();
    await media.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

await inLoopbackNamespace(import.meta.url, main);
