import { describe, expect, it } from 'vitest';
import { LocalStore, isProtectedKey, type SealingBridge, type StorageLike } from './storage';

class MapStorage implements StorageLike {
  readonly data = new Map<string, string>();
  failWrites = false;
  getItem(k: string) {
    return this.data.has(k) ? this.data.get(k)! : null;
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new DOMException('quota', 'QuotaExceededError');
    this.data.set(k, v);
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}

// Stands in for the host's sealing: reversible, visibly different from the plain value, and
// refusing values it did not make.
const sealer: SealingBridge = {
  seal: (p) => 'sealed:' + [...p].reverse().join(''),
  unseal: (s) => (s.startsWith('sealed:') ? [...s.slice(7)].reverse().join('') : null),
};

describe('protected class', () => {
  it.each([
    ['tmh_access', true],
    ['tmh_refresh', true],
    ['tmh_mls_state_u1', true],
    ['tmh_mls_pt_u1', true],
    ['tmh_mls_groups_u1', false],
    ['tmh_mls_founder_u1', false],
    ['tmh_active_server', false],
    ['tmh_notify', false],
  ])('%s protected = %s', (key, protectedKey) => {
    expect(isProtectedKey(key)).toBe(protectedKey);
  });
});

describe('LocalStore', () => {
  it('inside the host seals protected values and leaves plain ones alone', () => {
    const storage = new MapStorage();
    const store = new LocalStore(storage, () => sealer);
    store.set('tmh_access', 'secret-token');
    store.set('tmh_theme', 'forest');
    expect(storage.data.get('tmh_access')).toBe('sealed:nekot-terces');
    expect(storage.data.get('tmh_theme')).toBe('forest');
    expect(store.get('tmh_access')).toBe('secret-token');
    // another page of the same origin reads through the same seal
    expect(new LocalStore(storage, () => sealer).get('tmh_access')).toBe('secret-token');
  });

  it('in a browser stores protected values as they are', () => {
    const storage = new MapStorage();
    const store = new LocalStore(storage, () => undefined);
    store.set('tmh_refresh', 'r1');
    expect(storage.data.get('tmh_refresh')).toBe('r1');
    expect(store.get('tmh_refresh')).toBe('r1');
  });

  it('a protected value that will not unseal reads as absent', () => {
    const storage = new MapStorage();
    storage.data.set('tmh_access', 'plain-left-over');
    expect(new LocalStore(storage, () => sealer).get('tmh_access')).toBeNull();
    const throwing = { seal: sealer.seal, unseal: () => { throw new Error('bad key'); } };
    storage.data.set('tmh_access', 'sealed:x');
    expect(new LocalStore(storage, () => throwing).get('tmh_access')).toBeNull();
  });

  it('a host bridge without sealing never writes a secret in the clear', () => {
    const storage = new MapStorage();
    storage.data.set('tmh_access', 'old');
    const store = new LocalStore(storage, () => ({ invoke() {} }));
    store.set('tmh_access', 'secret');
    expect(storage.data.has('tmh_access')).toBe(false);
    expect(store.get('tmh_access')).toBe('secret');
    const failing = { seal: () => { throw new Error('no secret store'); }, unseal: sealer.unseal };
    const store2 = new LocalStore(storage, () => failing);
    store2.set('tmh_mls_state_u1', 'state');
    expect(storage.data.has('tmh_mls_state_u1')).toBe(false);
    expect(store2.get('tmh_mls_state_u1')).toBe('state');
  });

  it('unusable storage degrades to memory', () => {
    const store = new LocalStore(null);
    expect(store.persistent).toBe(false);
    expect(store.get('tmh_theme')).toBeNull();
    store.set('tmh_theme', 'ember');
    expect(store.get('tmh_theme')).toBe('ember');
    store.remove('tmh_theme');
    expect(store.get('tmh_theme')).toBeNull();
  });

  it('a refused write keeps the value in memory; a later good write replaces it', () => {
    const storage = new MapStorage();
    const store = new LocalStore(storage, () => undefined);
    storage.failWrites = true;
    store.set('tmh_mls_pt_u1', 'cache');
    expect(store.get('tmh_mls_pt_u1')).toBe('cache');
    storage.failWrites = false;
    store.set('tmh_mls_pt_u1', 'cache2');
    expect(storage.data.get('tmh_mls_pt_u1')).toBe('cache2');
    expect(store.get('tmh_mls_pt_u1')).toBe('cache2');
  });
});
