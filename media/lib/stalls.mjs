// Counts the moments a Node process could not run its timers: a short tick that fires more than
// `thresholdMs` late means nothing else in the process ran either, so packets waited in socket
// buffers and went out (or were read) in a burst. The counters only grow, so a reader takes the
// difference of two snapshots.
export class StallMeter {
  constructor({ thresholdMs = 50, tickMs = 10 } = {}) {
    this.thresholdMs = thresholdMs;
    this.stalls = 0;
    this.stallMs = 0;
    this.worstMs = 0;
    let due = performance.now() + tickMs;
    this.timer = setInterval(() => {
      const now = performance.now();
      const late = now - due;
      due = now + tickMs;
      if (late > thresholdMs) {
        this.stalls += 1;
        this.stallMs += late;
        this.worstMs = Math.max(this.worstMs, late);
      }
    }, tickMs);
    this.timer.unref();
  }

  snapshot() {
    return { stalls: this.stalls, stallMs: this.stallMs, worstMs: this.worstMs };
  }

  stop() {
    clearInterval(this.timer);
  }
}
