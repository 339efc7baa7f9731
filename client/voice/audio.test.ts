import { describe, expect, it } from 'vitest';
import { isPriorityMetadata, playbackVolume } from './audio';

describe('playbackVolume', () => {
  const users = new Map([['ann', 0.5], ['loud', 3]]);
  it.each([
    // master, identity, priority voice, priority talking, expected
    [0.8, 'ann', false, false, 0.4],
    [0.8, 'ann', false, true, 0.1],
    [0.8, 'boss', true, true, 0.8],
    [0.8, 'bob', false, false, 0.8],
    [1, 'loud', false, false, 1],
    [0, 'bob', false, true, 0],
    [1, 'bob', false, true, 0.25],
  ])('master %f, %s (priority %s) while priority talks %s plays at %f', (master, identity, priority, talking, want) => {
    const v = playbackVolume({ master, userVol: users, duck: 0.25, priorityTalking: talking }, { identity, priority });
    expect(v).toBeCloseTo(want, 6);
  });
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
