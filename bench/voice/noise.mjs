// Prints: the CPU the microphone's noise suppressor costs per stream, as milliseconds of CPU per
// second of audio and as a share of one core, in real Chromium. The suppressor (RNNoise in an
// AudioWorklet, as the page bundle ships it) renders a noisy tone offline, for 1 and for 4 streams
// at once, beside the same graph without it; the difference is its cost. An offline render runs on
// one thread, so its wall time is CPU time. Medians of several rounds (default 5).
//   node bench/voice/noise.mjs [rounds]
import { mkdtempSync, rmSync } from 'node:fs';
import { availableParallelism, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';
import { launchBrowser } from '../../e2e/lib/browser.mjs';
import { ROOT, startServer } from '../../e2e/lib/server.mjs';

const rounds = Number(process.argv[2] ?? 5);
const SECONDS = 10;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const out = mkdtempSync(join(tmpdir(), 'tarnholm-noise-bench-'));
await build({
  configFile: false,
  root: join(ROOT, 'e2e/noise-probe'),
  logLevel: 'error',
  build: { target: 'chrome102', outDir: out, emptyOutDir: true, assetsDir: 'static' },
});
const server = await startServer({ extraArgs: ['--bundle', out] });
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => window.probeReady === true);
  const simd = await page.evaluate(() =>
    WebAssembly.validate(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11])),
  );
  for (const streams of [1, 4]) {
    const perStream = [];
    for (let r = 0; r < rounds; r++) {
      const plain = await page.evaluate((o) => window.timeSuppressors(o), { streams, seconds: SECONDS, suppress: false });
      const with_ = await page.evaluate((o) => window.timeSuppressors(o), { streams, seconds: SECONDS, suppress: true });
      const cost = with_.ms / with_.audioSeconds - plain.ms / plain.audioSeconds;
      perStream.push(cost / streams);
    }
    const ms = median(perStream);
    console.log(
      `noise suppression, ${streams} stream${streams > 1 ? 's' : ''} at once: ${ms.toFixed(2)} ms of CPU per second of audio per stream ` +
        `(${(ms / 10).toFixed(2)} % of one core; min ${Math.min(...perStream).toFixed(2)}, max ${Math.max(...perStream).toFixed(2)} over ${rounds} rounds)`,
    );
  }
  console.log(`WebAssembly build: ${simd ? 'SIMD' : 'plain'}; Chromium ${browser.context.browser()?.version() ?? ''}`);
  // Figures from a shared machine mean little without how busy it was.
  console.log(`machine load average (1 min): ${loadavg()[0].toFixed(1)} on ${availableParallelism()} cores`);
} finally {
  await browser.close();
  await server.stop();
  rmSync(out, { recursive: true, force: true });
}
