// Noise suppression for the microphone: RNNoise (WebAssembly) in an AudioWorklet between the captured
// track and the one the room sends. The worklet script and the WebAssembly come from our own bundle,
// so it works offline and under the page's script policy.
import type { AudioProcessorOptions, Track, TrackProcessor } from 'livekit-client';
import workletUrl from '@sapphi-red/web-noise-suppressor/rnnoiseWorklet.js?url';
import plainWasmUrl from '@sapphi-red/web-noise-suppressor/rnnoise.wasm?url';
import simdWasmUrl from '@sapphi-red/web-noise-suppressor/rnnoise_simd.wasm?url';

/** RNNoise works on 10 ms frames of 48 kHz audio; the graph runs at that rate whatever the device's. */
export const SUPPRESSOR_RATE = 48_000;

/** The microphone could not be put through the suppressor; it is sent as it is. */
export class NoiseSuppressionError extends Error {
  constructor(cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause));
    this.name = 'NoiseSuppressionError';
  }
}

// The smallest module using a SIMD instruction: engines without SIMD get the plain build.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);

// The desktop host's engine cannot fetch() files of its own scheme; XHR can.
function xhrBytes(url: string): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', url, true);
    xhr.responseType = 'arraybuffer';
    xhr.onload = () => {
      if (xhr.status === 200 || (xhr.status === 0 && xhr.response)) resolve(xhr.response as ArrayBuffer);
      else reject(new Error(`could not load the noise suppressor (HTTP ${xhr.status})`));
    };
    xhr.onerror = () => reject(new Error('could not load the noise suppressor'));
    xhr.send();
  });
}

let wasm: Promise<ArrayBuffer> | null = null;
/** The suppressor's WebAssembly, fetched once per page (again after a failure). */
function wasmBytes(): Promise<ArrayBuffer> {
  wasm ??= xhrBytes(WebAssembly.validate(SIMD_PROBE) ? simdWasmUrl : plainWasmUrl).catch((e) => {
    wasm = null;
    throw e;
  });
  return wasm;
}

const modules = new WeakMap<BaseAudioContext, Promise<void>>();

/**
 * A node of `ctx` that takes one channel (anything wider is mixed down) and gives it back with the
 * noise taken out. The worklet needs a moment after the node is made before it passes sound; until
 * then it gives silence.
 */
export async function suppressorNode(ctx: BaseAudioContext): Promise<AudioWorkletNode> {
  let loaded = modules.get(ctx);
  if (!loaded) {
    loaded = ctx.audioWorklet.addModule(workletUrl);
    modules.set(ctx, loaded);
  }
  const [wasmBinary, lib] = await Promise.all([wasmBytes(), import('@sapphi-red/web-noise-suppressor'), loaded]);
  // Typed for a live context only; an offline one (tests, the benchmark) takes the node just as well.
  const node = new lib.RnnoiseWorkletNode(ctx as AudioContext, { maxChannels: 1, wasmBinary });
  node.channelCount = 1;
  node.channelCountMode = 'explicit';
  node.channelInterpretation = 'speakers';
  return node;
}

const START_TIMEOUT_MS = 2_000;

/**
 * The microphone track's processor. Each build has an audio context of its own, closed when the
 * track, the device or the setting changes: closing it is the only way to free the worklet's
 * WebAssembly memory, and it keeps the graph at 48 kHz whatever rate the room's own context has.
 */
export class NoiseSuppressor implements TrackProcessor<Track.Kind.Audio, AudioProcessorOptions> {
  readonly name = 'noise-suppression';
  processedTrack?: MediaStreamTrack;
  private ctx: AudioContext | null = null;

  async init(opts: AudioProcessorOptions): Promise<void> {
    await this.build(opts.track);
  }

  async restart(opts: AudioProcessorOptions): Promise<void> {
    await this.destroy();
    await this.build(opts.track);
  }

  async destroy(): Promise<void> {
    const ctx = this.ctx;
    this.ctx = null;
    this.processedTrack?.stop();
    this.processedTrack = undefined;
    if (ctx && ctx.state !== 'closed') await ctx.close().catch(() => {});
  }

  private async build(track: MediaStreamTrack): Promise<void> {
    const ctx = new AudioContext({ sampleRate: SUPPRESSOR_RATE, latencyHint: 'interactive' });
    this.ctx = ctx;
    try {
      const node = await suppressorNode(ctx);
      const source = ctx.createMediaStreamSource(new MediaStream([track]));
      const out = ctx.createMediaStreamDestination();
      out.channelCount = 1;
      source.connect(node).connect(out);
      // A context that never starts would send silence in place of the user's voice.
      if (ctx.state !== 'running') {
        await Promise.race([ctx.resume(), new Promise((r) => setTimeout(r, START_TIMEOUT_MS))]);
      }
      if ((ctx.state as AudioContextState) !== 'running') throw new Error('the audio engine did not start');
      this.processedTrack = out.stream.getAudioTracks()[0];
    } catch (e) {
      await this.destroy();
      throw e;
    }
  }
}
