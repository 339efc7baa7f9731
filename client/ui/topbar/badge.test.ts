import { expect, it } from 'vitest';
import { badgeText, unreadTotal } from './badge';

it.each([
  [0, ''],
  [1, '1'],
  [99, '99'],
  [100, '99+'],
  [2500, '99+'],
])('%i unread shows %j', (n, text) => {
  expect(badgeText(n)).toBe(text);
});

it('sums the unread counts of every conversation', () => {
  expect(badgeText(unreadTotal({ a: 60, b: 40 }))).toBe('99+');
  expect(unreadTotal({})).toBe(0);
});
