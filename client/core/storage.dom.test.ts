// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { BRIDGE_MARKER } from './endpoints';
import { LocalStore, localStore, sessionStore } from './storage';

afterEach(() => {
  delete (window as unknown as Record<string, unknown>)[BRIDGE_MARKER];
  window.localStorage.clear();
});

describe('local store over the page storage', () => {
  it('uses the real Web Storage of the page', () => {
    expect(localStore.persistent).toBe(true);
    expect(sessionStore.persistent).toBe(true);
    localStore.set('tmh_refresh', 'r1');
    expect(window.localStorage.getItem('tmh_refresh')).toBe('r1');
    sessionStore.set('tmh_pending_invite', 'abc');
    expect(window.sessionStorage.getItem('tmh_pending_invite')).toBe('abc');
  });

  it('seals through a bridge installed after the store was created', () => {
    (window as unknown as Record<string, unknown>)[BRIDGE_MARKER] = {
      seal: (p: string) => 'S' + btoa(p),
      unseal: (s: string) => (s.startsWith('S') ? atob(s.slice(1)) : null),
    };
    localStore.set('tmh_access', 'tok');
    expect(window.localStorage.getItem('tmh_access')).toBe('S' + btoa('tok'));
    expect(localStore.get('tmh_access')).toBe('tok');
    expect(new LocalStore(window.localStorage).get('tmh_access')).toBe('tok');
  });
});
