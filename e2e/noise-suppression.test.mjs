// The microphone's noise suppressor in real Chromium: a tone with broadband noise on it, rendered
// offline through the suppressor as the page bundle ships it (its worklet and WebAssembly served by
// the real server, under the pages' script policy), loses its noise and keeps its tone.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { build } from 'vite';
import { closeAll, launchBrowser } from './lib/browser.mjs';
import { ROOT, startServer } from './lib/server.mjs';

const dB = (ratio) => 10 * Math.log10(ratio);

let out;
let server;
const browsers = [];

before(async () => {
  out = mkdtempSync(join(tmpdir(), 'tarnholm-noise-probe-'));
  // Built the way the page bundle is, so the worklet and the WebAssembly come out as the bundle's
  // own files.
  await build({
    configFile: false,
    root: join(ROOT, 'e2e/noise-probe'),
    logLevel: 'error',
    build: { target: 'chrome102', outDir: out, emptyOutDir: true, assetsDir: 'static' },
  });
  server = await startServer({ extraArgs: ['--bundle', out] });
});

after(async () => {
  const blocked = await closeAll(browsers).then(() => null, (e) => e);
  await server?.stop();
  if (out) rmSync(out, { recursive: true, force: true });
  if (blocked) throw blocked;
});

test('a noisy voiced tone keeps its tone and loses its noise', async () => {
  const b = await launchBrowser();
  browsers.push(b);
  const page = await b.context.newPage();
  const requested = [];
  page.on('request', (r) => requested.push(r.url()));
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => window.probeReady === true);
  // A tone in a voice's pitch range, with noise across the whole band at a third of its level.
  const input = { seconds: 4, toneHz: 220, toneAmp: 0.3, noiseAmp: 0.2 };
  const plain = await page.evaluate((o) => window.renderNoisyTone({ ...o, suppress: false }), input);
  const cleaned = await page.evaluate((o) => window.renderNoisyTone({ ...o, suppress: true }), input);

  assert.ok(cleaned.readyAt > 0, 'the suppressor started passing sound');
  const noiseDrop = dB(plain.noise / cleaned.noise);
  const toneChange = dB((cleaned.tone / plain.tone) ** 2);
  console.log(`noise band 1-8 kHz: -${noiseDrop.toFixed(1)} dB; ${input.toneHz} Hz tone: ${toneChange.toFixed(2)} dB`);
  assert.ok(noiseDrop >= 10, `the noise band drops by at least 10 dB (dropped ${noiseDrop.toFixed(1)} dB)`);
  assert.ok(Math.abs(toneChange) <= 2, `the tone stays within 2 dB (changed ${toneChange.toFixed(2)} dB)`);

  // Everything came from our own server: nothing from anywhere else, the WebAssembly included.
  assert.ok(requested.some((u) => /\.wasm$/.test(u)), 'the WebAssembly was loaded');
  assert.deepEqual(requested.filter((u) => !u.startsWith(server.origin)), []);
});
