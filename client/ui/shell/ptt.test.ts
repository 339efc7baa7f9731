import { expect, it } from 'vitest';
import { applyPttKey } from './Shell';

function mic() {
  let on = false;
  return { setMic: (v: boolean) => void (on = v), toggleMic: () => void (on = !on), get on() { return on; } };
}

it('with push-to-talk off each press toggles the microphone and releases do nothing', () => {
  const m = mic();
  const seen = [true, false, true, false, true].map((pressed) => (applyPttKey(m, false, pressed), m.on));
  expect(seen).toEqual([true, true, false, false, true]);
});

it('with push-to-talk on the microphone is open exactly while the key is held', () => {
  const m = mic();
  const seen = [true, true, false, false, true].map((pressed) => (applyPttKey(m, true, pressed), m.on));
  expect(seen).toEqual([true, true, false, false, true]);
});
