import { describe, expect, it } from 'vitest';
import { KEY_ACCESS } from '../../core/storage';
import { EARLY_ACCESS_KEY, earlyGuardScript, leaveSignedOutShell } from './earlyGuard';

function place(pathname: string, search = '') {
  const went: string[] = [];
  return { went, location: { pathname, search, replace: (u: string) => went.push(u) } };
}
const stored = (items: Record<string, string>) => () => ({ getItem: (k: string) => items[k] ?? null });
const broken = () => {
  throw new Error('storage is switched off');
};

describe('the early sign-in check', () => {
  // The shell's guard still runs after it: every case it leaves alone must stay the guard's.
  it.each([
    ['signed out at the root', '/', '', stored({}), ['/login']],
    ['a stored token (even one that may not open)', '/', '', stored({ [KEY_ACCESS]: 'sealed:x' }), []],
    ['an invite in the address is parked by the guard', '/', '?invite=abc', stored({}), []],
    ['another address is the not-found page', '/nowhere', '', stored({}), []],
    ['the sign-in page itself', '/login', '', stored({}), []],
    ['storage that throws', '/', '', broken, []],
    ['other keys do not count as a session', '/', '', stored({ tmh_theme: 'cosmic' }), ['/login']],
  ])('%s', (_what, pathname, search, storage, expected) => {
    const p = place(pathname, search);
    expect(leaveSignedOutShell(p.location, storage, KEY_ACCESS)).toBe(expected.length > 0);
    expect(p.went).toEqual(expected);
  });

  it('looks for the key the session is stored under', () => {
    expect(EARLY_ACCESS_KEY).toBe(KEY_ACCESS);
  });

  it('runs the same way serialised as the head script', () => {
    const p = place('/');
    const items: Record<string, string> = {};
    const run = new Function('window', earlyGuardScript());
    run({ location: p.location, localStorage: { getItem: (k: string) => items[k] ?? null } });
    expect(p.went).toEqual(['/login']);
    items[KEY_ACCESS] = 'token';
    run({ location: p.location, localStorage: { getItem: (k: string) => items[k] ?? null } });
    expect(p.went).toEqual(['/login']);
  });
});
