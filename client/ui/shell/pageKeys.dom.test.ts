// @vitest-environment jsdom
import { afterEach, expect, it } from 'vitest';
import { applyPttKey } from './Shell';
import { listenForHeldKey } from './pageKeys';

let off: (() => void) | null = null;
afterEach(() => off?.());

function mic() {
  const seen: boolean[] = [];
  let on = true;
  return {
    seen,
    setMic: (v: boolean) => void seen.push((on = v)),
    toggleMic: () => void seen.push((on = !on)),
  };
}
const key = (type: 'keydown' | 'keyup', k: string, init: KeyboardEventInit = {}, target: EventTarget = window) =>
  target.dispatchEvent(new KeyboardEvent(type, { key: k, bubbles: true, ...init }));

it.each([
  ['push-to-talk mode: open while held, repeats ignored', true, [true, false]],
  ['toggle mode: a press toggles, the release does nothing', false, [false]],
])('%s', (_, mode, want) => {
  const m = mic();
  off = listenForHeldKey(() => 'F8', (pressed) => applyPttKey(m, mode, pressed));
  key('keydown', 'F8');
  key('keydown', 'F8', { repeat: true });
  key('keyup', 'F8');
  key('keydown', 'F7');
  expect(m.seen).toEqual(want);
});

it('leaving the page with the key held closes the microphone', () => {
  const m = mic();
  off = listenForHeldKey(() => 'F9', (pressed) => m.setMic(pressed));
  key('keydown', 'F9');
  window.dispatchEvent(new Event('blur'));
  key('keyup', 'F9');
  expect(m.seen).toEqual([true, false]);
});

it('a printable key typed into a text field stays with the field', () => {
  const m = mic();
  const input = document.body.appendChild(document.createElement('input'));
  off = listenForHeldKey(() => 'V', (pressed) => m.setMic(pressed));
  key('keydown', 'v', {}, input);
  key('keyup', 'v', {}, input);
  key('keydown', 'v');
  expect(m.seen).toEqual([true]);
});
