import { describe, expect, it } from 'vitest';
import { ApiError } from '../../core/session';
import { extractInviteCode, inviteFailureText } from './invite';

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

describe('why joining failed', () => {
  const t = (key: string) => `«${key}»`;
  it.each([
    ['no such invite (never made or revoked)', new ApiError('invite not found', 404), '«joinServer.inviteGone»'],
    ['expired or used up', new ApiError('this invite has expired', 410), '«joinServer.inviteUnusable»'],
    ['banned: the server says so', new ApiError('you are banned from this server', 403), 'you are banned from this server'],
    ['no answer at all', new Error(''), 'fallback'],
    ['not an error', 'boom', 'fallback'],
  ])('%s', (_n, error, text) => {
    expect(inviteFailureText(error, t, 'fallback')).toBe(text);
  });
});
