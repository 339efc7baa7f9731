import { describe, expect, it } from 'vitest';
import { clampPanel } from './drag';

describe('dragging the conversation panel', () => {
  const win = { width: 1000, height: 800 };
  const size = { width: 300, height: 200 };
  const cases: [string, { x: number; y: number }, { left: number; top: number }, { width: number; height: number }][] = [
    ['inside the window follows the pointer minus the grab offset', { x: 400, y: 300 }, { left: 390, top: 295 }, size],
    ['past the right and bottom edges stops on them', { x: 5000, y: 5000 }, { left: 700, top: 600 }, size],
    ['past the left and top edges stops at 0', { x: -50, y: -50 }, { left: 0, top: 0 }, size],
    ['a panel wider than the window stays at 0', { x: 600, y: 100 }, { left: 0, top: 95 }, { width: 1200, height: 200 }],
  ];
  it.each(cases)('%s', (_, pointer, want, panel) => expect(clampPanel(pointer, { x: 10, y: 5 }, win, panel)).toEqual(want));
});
