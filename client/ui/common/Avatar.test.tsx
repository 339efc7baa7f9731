// @vitest-environment jsdom
import { cleanup, render } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { Avatar, avatarGradientIndex } from './Avatar';

afterEach(cleanup);

// The same hash computed the long way: 31·h + unit, wrapped to a signed 32-bit integer.
function reference(name: string): number {
  let h = 0n;
  for (const unit of Array.from({ length: name.length }, (_, i) => name.charCodeAt(i))) {
    h = BigInt.asIntN(32, h * 31n + BigInt(unit));
  }
  const abs = h < 0n ? -h : h;
  return Number(abs % 4n);
}

it.each(['', 'a', 'Ana', 'Iron Wolves Guild', 'ÆØÅ', '🛡️ Recruit', 'x'.repeat(500), 'zzzzzzzzzzzzzzz'])(
  'gradient index of %j follows the 32-bit hash',
  (name) => {
    expect(avatarGradientIndex(name)).toBe(reference(name));
  },
);

it('uses all four gradients', () => {
  const seen = new Set(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'].map(avatarGradientIndex));
  expect(seen.size).toBe(4);
});

it('shows the upper-cased first character at 0.4 of the size, or the picture', () => {
  const { container, rerender } = render(<Avatar name="ragnar" size={50} />);
  const letter = container.querySelector('[data-avatar] > span')!;
  expect(letter.textContent).toBe('R');
  expect((letter as HTMLElement).style.fontSize).toBe('20px');
  rerender(<Avatar name="ragnar" url="/u/r.png" />);
  expect(container.querySelector('img')!.getAttribute('src')).toBe('/u/r.png');
});

it('draws the status ring and dot, or the ring alone', () => {
  const { container, rerender } = render(<Avatar name="a" status="idle" />);
  expect(container.querySelector('.ring-idle')).not.toBeNull();
  expect(container.querySelector('[data-status="idle"]')!.className).toContain('bg-[#f5b942]');
  rerender(<Avatar name="a" status="dnd" showStatus={false} />);
  expect(container.querySelector('.ring-dnd')).not.toBeNull();
  expect(container.querySelector('[data-status]')).toBeNull();
});
