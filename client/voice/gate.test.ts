import { describe, expect, it } from 'vitest';
import { GATE_HOLD_MS, gateThreshold, levelDb, stepGate } from './gate';

describe('input gate', () => {
  it.each([
    [0, null],
    [-5, null],
    [Number.NaN, null],
    [1, -69.5],
    [50, -45],
    [100, -20],
    [250, -20],
  ])('sensitivity %s opens at %s dBFS', (s, db) => expect(gateThreshold(s)).toBe(db));

  it('measures a block in dBFS', () => {
    expect(levelDb(new Float32Array(128).fill(1))).toBeCloseTo(0);
    expect(levelDb(new Float32Array(128).fill(0.1))).toBeCloseTo(-20);
    expect(levelDb(new Float32Array(128))).toBe(-Infinity);
    expect(levelDb([])).toBe(-Infinity);
  });

  it('opens on a loud moment, holds after it, then closes; without a threshold it never closes', () => {
    let s = { open: true, lastLoudAt: 0 };
    const walk: [number, number, boolean][] = [
      [-60, 1000, false], // quieter than -45 since long ago
      [-30, 1040, true],
      [-60, 1040 + GATE_HOLD_MS, true],
      [-60, 1041 + GATE_HOLD_MS, false],
      [-45, 2000, true], // exactly at the threshold counts as loud
    ];
    for (const [level, now, open] of walk) {
      s = stepGate(s, level, -45, now);
      expect(s.open, `${level} dB at ${now}`).toBe(open);
    }
    expect(stepGate({ open: false, lastLoudAt: 0 }, -Infinity, null, 9999).open).toBe(true);
  });
});
