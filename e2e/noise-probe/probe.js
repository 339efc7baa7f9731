// The microphone's noise suppressor, on its own in a page: a tone with broadband noise on it is
// rendered offline once through the suppressor and once around it, and both are measured.
import { SUPPRESSOR_RATE, suppressorNode } from '../../client/voice/noise.ts';

const QUANTUM = 128;

/** Amplitude of the component at `hz` (a single-bin DFT over the whole signal). */
function amplitude(x, hz, rate) {
  let re = 0;
  let im = 0;
  const w = (2 * Math.PI * hz) / rate;
  for (let i = 0; i < x.length; i++) {
    re += x[i] * Math.cos(w * i);
    im -= x[i] * Math.sin(w * i);
  }
  return (2 * Math.hypot(re, im)) / x.length;
}

/** Mean power of the components from `lo` to `hi` Hz, every `step` Hz. */
function bandPower(x, lo, hi, step, rate) {
  let sum = 0;
  let n = 0;
  for (let hz = lo; hz <= hi; hz += step) {
    sum += amplitude(x, hz, rate) ** 2;
    n++;
  }
  return sum / n;
}

/** A tone with noise across the whole band, the same every time. */
function noisyTone(ctx, { seconds, toneHz, toneAmp, noiseAmp }) {
  const rate = ctx.sampleRate;
  const input = ctx.createBuffer(1, rate * seconds, rate);
  const samples = input.getChannelData(0);
  let seed = 7;
  const noise = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return (seed / 0xffffffff) * 2 - 1;
  };
  for (let i = 0; i < samples.length; i++) samples[i] = toneAmp * Math.sin((2 * Math.PI * toneHz * i) / rate) + noiseAmp * noise();
  return input;
}

/**
 * The worklet readies its WebAssembly on its own thread while an offline render would race ahead:
 * holds the render, one quantum at a time, until sound comes out of every tap (or `limit` seconds
 * of audio have gone by). Resolves with the render time then and the clock at the resume.
 */
function holdUntilSounding(ctx, taps, limit) {
  const step = QUANTUM / ctx.sampleRate;
  const heard = new Float32Array(taps[0]?.fftSize ?? 0);
  const sounding = (tap) => {
    tap.getFloatTimeDomainData(heard);
    return heard.some((v) => v !== 0);
  };
  return new Promise((resolve) => {
    const hold = async (at) => {
      if (taps.every(sounding) || at + step >= limit) {
        resolve({ at: taps.every(sounding) ? at : 0, clock: performance.now() });
        return ctx.resume();
      }
      await new Promise((r) => setTimeout(r, 5));
      ctx.suspend(at + step).then(() => hold(at + step));
      return ctx.resume();
    };
    ctx.suspend(step).then(() => hold(step));
  });
}

window.renderNoisyTone = async ({ seconds, toneHz, toneAmp, noiseAmp, suppress }) => {
  const rate = SUPPRESSOR_RATE;
  const ctx = new OfflineAudioContext({ numberOfChannels: 1, length: rate * seconds, sampleRate: rate });
  const source = ctx.createBufferSource();
  source.buffer = noisyTone(ctx, { seconds, toneHz, toneAmp, noiseAmp });
  let ready = Promise.resolve({ at: 0 });
  if (suppress) {
    const node = await suppressorNode(ctx);
    const tap = ctx.createAnalyser();
    source.connect(node).connect(ctx.destination);
    node.connect(tap);
    ready = holdUntilSounding(ctx, [tap], seconds / 2);
  } else {
    source.connect(ctx.destination);
  }
  source.start();
  const out = (await ctx.startRendering()).getChannelData(0);
  // Measured over the second half, well after the suppressor has settled.
  const tail = out.subarray(out.length / 2);
  return {
    readyAt: (await ready).at,
    tone: amplitude(tail, toneHz, rate),
    noise: bandPower(tail, 1000, 8000, 50, rate),
  };
};

/**
 * Renders `streams` noisy tones, each through a suppressor of its own (or straight through), and
 * returns the wall time of the rendering after every suppressor passed sound, with the seconds of
 * audio rendered in it. An offline render runs on one thread, so that time is its CPU time.
 */
window.timeSuppressors = async ({ streams, seconds, suppress }) => {
  const rate = SUPPRESSOR_RATE;
  const ctx = new OfflineAudioContext({ numberOfChannels: 1, length: rate * seconds, sampleRate: rate });
  const buffer = noisyTone(ctx, { seconds, toneHz: 220, toneAmp: 0.3, noiseAmp: 0.2 });
  const taps = [];
  for (let i = 0; i < streams; i++) {
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    const gain = ctx.createGain();
    gain.gain.value = 1 / streams;
    if (suppress) {
      const node = await suppressorNode(ctx);
      const tap = ctx.createAnalyser();
      source.connect(node).connect(gain);
      node.connect(tap);
      taps.push(tap);
    } else {
      source.connect(gain);
    }
    gain.connect(ctx.destination);
    source.start();
  }
  const ready = suppress ? holdUntilSounding(ctx, taps, seconds / 2) : Promise.resolve({ at: 0, clock: performance.now() });
  await ctx.startRendering();
  const end = performance.now();
  const { at, clock } = await ready;
  if (suppress && at === 0) throw new Error('a suppressor never passed sound');
  return { ms: end - clock, audioSeconds: seconds - at };
};
window.probeReady = true;
