import { describe, expect, it } from 'vitest';
import { isPriorityMetadata, playbackGain, playbackPlan } from './audio';

describe('playbackGain', () => {
  const users = new Map([['ann', 0.5], ['loud', 3], ['up', 1.5]]);
  const screens = new Map([['ann', 2]]);
  it.each([
    // master, identity, screen sound, priority voice, priority talking, expected
    [0.8, 'ann', false, false, false, 0.4],
    [0.8, 'ann', false, false, true, 0.1],
    [0.8, 'boss', false, true, true, 0.8],
    [0.8, 'bob', false, false, false, 0.8],
    [1, 'up', false, false, false, 1.5],
    [0.5, 'up', false, false, false, 0.75],
    // a stored value past the top plays at the top, never louder
    [1, 'loud', false, false, false, 2],
    [0, 'bob', false, false, true, 0],
    [1, 'bob', false, false, true, 0.25],
    // the screen's sound follows its own volume, not the voice's, and is ducked like a voice
    [0.8, 'ann', true, false, false, 1.6],
    [1, 'ann', true, false, true, 0.5],
    [1, 'bob', true, false, false, 1],
  ])('master %f, %s (screen %s, priority %s) while priority talks %s plays at %f', (master, identity, screen, priority, talking, want) => {
    const mix = { master, userVol: users, screenVol: screens, duck: 0.25, priorityTalking: talking };
    expect(playbackGain(mix, { identity, priority, screen })).toBeCloseTo(want, 6);
  });
});

describe('playbackPlan', () => {
  it.each([
    [0, { volume: 0, boost: null }],
    [0.4, { volume: 0.4, boost: null }],
    [1, { volume: 1, boost: null }],
    [1.01, { volume: 1, boost: 1.01 }],
    [2, { volume: 1, boost: 2 }],
    [7, { volume: 1, boost: 2 }],
    [Number.NaN, { volume: 0, boost: null }],
  ])('gain %f plays as %j', (gain, want) => expect(playbackPlan(gain)).toEqual(want));
});

describe('isPriorityMetadata', () => {
  it.each([
    ['{"priority":true}', true],
    ['{"priority":1}', true],
    ['{"priority":false}', false],
    ['{}', false],
    ['', false],
    [undefined, false],
    ['not json', false],
    ['null', false],
    ['[1]', false],
  ])('%j -> %s', (meta, want) => expect(isPriorityMetadata(meta)).toBe(want));
});
