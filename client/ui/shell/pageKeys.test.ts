import { describe, expect, it } from 'vitest';
import { matchesAccelerator } from './pageKeys';

const key = (k: string, code = '', mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) => ({
  key: k,
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('matchesAccelerator', () => {
  it.each([
    ['F8', key('F8', 'F8'), false, true],
    ['F8', key('F9', 'F9'), false, false],
    ['F8', key('F8', 'F8', { ctrlKey: true }), false, false],
    ['Ctrl+Shift+K', key('K', 'KeyK', { ctrlKey: true, shiftKey: true }), false, true],
    ['Ctrl+Shift+K', key('K', 'KeyK', { shiftKey: true }), false, false],
    ['Ctrl+Shift+K', key('k', 'KeyK'), true, true],
    ['Space', key(' ', 'Space'), false, true],
    ['Alt+1', key('¡', 'Digit1', { altKey: true }), false, true],
    ['', key('F8'), false, false],
  ])('%s against %j (release %s) -> %s', (accel, e, release, want) => {
    expect(matchesAccelerator(e, accel, release)).toBe(want);
  });
});
