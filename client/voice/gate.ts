// The input gate of voice activity: with a sensitivity set, the microphone sends only while it hears
// something louder than the threshold, and for a moment after, so the ends of words are not cut.
// It silences the track it measures (a clone of it is measured, so a closed gate still hears); the
// publication and its mute state are left to the session.

export const GATE_HOLD_MS = 400;
export const GATE_TICK_MS = 40;

/** The level in dBFS a sensitivity of 1–100 opens at (−70 … −20); null for 0, which never closes. */
export function gateThreshold(sensitivity: number): number | null {
  if (!(sensitivity > 0)) return null;
  return -70 + (Math.min(100, sensitivity) / 100) * 50;
}

/** The loudness of a block of samples in dBFS; −Infinity for silence. */
export function levelDb(samples: ArrayLike<number>): number {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return samples.length ? 10 * Math.log10(sum / samples.length) : -Infinity;
}

export interface GateState {
  open: boolean;
  lastLoudAt: number;
}

/** One step of the gate: open while loud, and for GATE_HOLD_MS after the last loud moment. */
export function stepGate(state: GateState, level: number, threshold: number | null, now: number): GateState {
  if (threshold === null) return { open: true, lastLoudAt: now };
  const lastLoudAt = level >= threshold ? now : state.lastLoudAt;
  return { open: now - lastLoudAt <= GATE_HOLD_MS, lastLoudAt };
}

interface Meter {
  track: MediaStreamTrack;
  level(): number;
  close(): void;
}

function meterFor(track: MediaStreamTrack): Meter | null {
  const Context = typeof AudioContext === 'undefined' ? null : AudioContext;
  if (!Context) return null;
  const listened = track.clone();
  const context = new Context();
  const analyser = context.createAnalyser();
  analyser.fftSize = 1024;
  context.createMediaStreamSource(new MediaStream([listened])).connect(analyser);
  const block = new Float32Array(analyser.fftSize);
  return {
    track,
    level: () => {
      analyser.getFloatTimeDomainData(block);
      return levelDb(block);
    },
    close: () => {
      listened.stop();
      void context.close().catch(() => {});
    },
  };
}

/**
 * Runs the gate over the session's microphone track while the microphone is on; `sensitivity()`
 * is 0 when the gate should stay open (push-to-talk, or none set). The track is looked up on every
 * tick, since a device switch replaces it.
 */
export class InputGate {
  private meter: Meter | null = null;
  private state: GateState = { open: true, lastLoudAt: 0 };
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly track: () => MediaStreamTrack | null,
    private readonly micOn: () => boolean,
    private readonly sensitivity: () => number,
  ) {}

  start(): void {
    this.timer ??= setInterval(() => this.tick(), GATE_TICK_MS);
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.meter?.close();
    this.meter = null;
  }

  private tick(): void {
    const track = this.track();
    const threshold = gateThreshold(this.sensitivity());
    if (!track || track.readyState === 'ended' || !this.micOn() || threshold === null) {
      // A gate that stops while the microphone is on leaves it open; a muted one is the session's.
      if (this.meter && track && this.micOn() && !track.enabled) track.enabled = true;
      this.meter?.close();
      this.meter = null;
      this.state = { open: true, lastLoudAt: 0 };
      return;
    }
    if (this.meter?.track !== track) {
      this.meter?.close();
      this.meter = meterFor(track);
      if (!this.meter) return;
    }
    this.state = stepGate(this.state, this.meter.level(), threshold, Date.now());
    if (track.enabled !== this.state.open) track.enabled = this.state.open;
  }
}
