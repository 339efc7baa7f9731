import { expect, it } from 'vitest';
import { extractInviteCode } from './invite';

it.each([
  ['  abc123  ', 'abc123'],
  ['https://chat.example.org/?invite=abc123', 'abc123'],
  ['https://chat.example.org/?ref=x&invite=abc123&utm=y', 'abc123'],
  ['https://chat.example.org/?invite=abc123 trailing words', 'abc123'],
  ['https://chat.example.org/path#noinvite=zz', 'https://chat.example.org/path#noinvite=zz'],
  ['xinvite=abc', 'xinvite=abc'],
])('%j gives %j', (input, code) => {
  expect(extractInviteCode(input)).toBe(code);
});
