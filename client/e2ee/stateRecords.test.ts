// How the key manager keeps the engine state on the real engine: one record per group plus a
// base, so a message writes only its group; the single entry of before migrated once; a write the
// store refused tried again; a restore leaving no record of a group it does not hold.
import { beforeAll, describe, expect, it } from 'vitest';
import type { KeyValueStore } from '../core';
import { encodeBase64 } from './base64';
import { sealBackup } from './backup';
import type { MlsEngine } from './engine';
import {
  baseStateKey,
  GroupKeyManager,
  groupIndexKey,
  groupStateKey,
  packKeyPackages,
  stateKey,
  type MlsDeliveryApi,
} from './keyManager';
import { loadNodeEngine } from './testing/engine';

let engine: MlsEngine;
beforeAll(async () => {
  engine = await loadNodeEngine();
});

const utf8 = (s: string) => new TextEncoder().encode(s);
const gid = (channel: string) => encodeBase64(utf8(channel));
const UID = '1001';

/** A store that records every key written and refuses the keys `refuse` matches. */
function recordingStore() {
  const map = new Map<string, string>();
  const writes: string[] = [];
  let refuse: (key: string) => boolean = () => false;
  const store: KeyValueStore = {
    get: (k) => map.get(k) ?? null,
    set(k, v) {
      writes.push(k);
      if (refuse(k)) throw new Error('quota exceeded');
      map.set(k, v);
    },
    remove: (k) => void map.delete(k),
  };
  return { map, writes, store, refuseWhere: (f: (key: string) => boolean) => (refuse = f) };
}

async function load(store: KeyValueStore, api: Partial<MlsDeliveryApi> = {}) {
  return GroupKeyManager.load(UID, { store, api: api as MlsDeliveryApi, engine: async () => engine, warn: () => {} });
}

/** A manager holding `channels`, each with one peer that can decrypt, and those peers. */
async function withGroups(store: KeyValueStore, channels: string[]) {
  const m = await load(store);
  const peers = new Map<string, InstanceType<MlsEngine['MlsClient']>>();
  for (const ch of channels) {
    const peer = new engine.MlsClient('peer-' + ch);
    m.createGroup(utf8(ch));
    const { welcome } = m.addMembers(utf8(ch), [peer.keyPackage()]);
    peer.join(welcome);
    m.markGroup(ch);
    peers.set(ch, peer);
  }
  m.flush();
  return { m, peers };
}

describe('engine state records', () => {
  it('writes a fresh identity as its base, then only the changed group for a message', async () => {
    const s = recordingStore();
    const { m, peers } = await withGroups(s.store, ['a', 'b', 'c']);
    expect(s.writes[0]).toBe(baseStateKey(UID)); // the fresh identity, before any group
    expect([...s.map.keys()].filter((k) => k.startsWith(stateKey(UID))).sort()).toEqual(
      [baseStateKey(UID), groupIndexKey(UID), groupStateKey(UID, gid('a')), groupStateKey(UID, gid('b')), groupStateKey(UID, gid('c'))].sort(),
    );
    s.writes.length = 0;
    const ct = m.encryptMessage('b', 'hello');
    expect(s.writes.filter((k) => k.startsWith(stateKey(UID)))).toEqual([groupStateKey(UID, gid('b'))]);
    expect(new TextDecoder().decode(peers.get('b')!.decrypt(utf8('b'), ct))).toBe('hello');

    // nothing changed: nothing written
    s.writes.length = 0;
    m.saveNow();
    expect(s.writes).toEqual([]);
    // a new key package changes the base alone
    m.client.keyPackage();
    m.saveNow();
    expect(s.writes).toEqual([baseStateKey(UID)]);

    // a restart comes back with every group at its epoch: the next message still reaches the peer
    m.free();
    const again = await load(s.store);
    expect(again.client.groupIds().sort()).toEqual(['a', 'b', 'c']);
    for (const ch of ['a', 'c', 'b'])
      expect(new TextDecoder().decode(peers.get(ch)!.decrypt(utf8(ch), again.encryptMessage(ch, 'after ' + ch)))).toBe('after ' + ch);
    again.free();
    for (const p of peers.values()) p.free();
  });

  it('migrates the single whole-state entry of before into records once, and removes it', async () => {
    const s = recordingStore();
    const old = new engine.MlsClient(UID);
    const peer = new engine.MlsClient('peer');
    old.createGroup(utf8('7'));
    const add = old.addMembers(utf8('7'), packKeyPackages([peer.keyPackage()]));
    peer.join(add.welcome);
    const unread = old.encrypt(utf8('7'), utf8('sent before the update'));
    s.map.set(stateKey(UID), encodeBase64(old.export()));
    // records left by a state that is not the one in use must not come back with it
    s.map.set(groupIndexKey(UID), JSON.stringify([gid('stale')]));
    s.map.set(groupStateKey(UID, gid('stale')), 'AAAA');
    old.free();

    const m = await load(s.store);
    expect(s.map.has(stateKey(UID))).toBe(false);
    expect(s.map.has(groupStateKey(UID, gid('stale')))).toBe(false);
    expect(JSON.parse(s.map.get(groupIndexKey(UID))!)).toEqual([gid('7')]);
    expect(new TextDecoder().decode(peer.decrypt(utf8('7'), unread))).toBe('sent before the update');
    expect(new TextDecoder().decode(peer.decrypt(utf8('7'), m.encryptMessage('7', 'after')))).toBe('after');
    m.free();
    const again = await load(s.store);
    expect(again.client.members(utf8('7'))).toEqual([UID, 'peer']);
    expect(new TextDecoder().decode(peer.decrypt(utf8('7'), again.encryptMessage('7', 'restart')))).toBe('restart');
    again.free();
    peer.free();
  });

  it.for([
    ['a group record', (k: string) => k.includes('.g.')],
    ['the index', (k: string) => k.endsWith('.groups')],
    ['the base', (k: string) => k.endsWith('.base')],
  ] as const)('keeps %s the store refused and writes it with the next save', async ([, match]) => {
    const s = recordingStore();
    const m = await load(s.store);
    s.refuseWhere(match);
    m.createGroup(utf8('9'));
    m.client.keyPackage();
    expect(() => m.saveNow()).toThrow('quota exceeded');
    s.refuseWhere(() => false);
    m.saveNow();
    m.free();
    const again = await load(s.store);
    expect(again.client.groupIds()).toEqual(['9']);
    again.free();
  });

  it('leaves no record of a group the restored backup does not hold', async () => {
    const s = recordingStore();
    const donor = new engine.MlsClient(UID);
    donor.createGroup(utf8('kept'));
    const payload = { mls: encodeBase64(donor.export()), founders: ['kept'], groups: ['kept'], pt: {} };
    donor.free();
    const blob = await sealBackup('long enough', utf8(JSON.stringify(payload)));
    const { m, peers } = await withGroups(s.store, ['gone']);
    const api = { fetchMlsBackup: async () => blob };
    const restoring = await load(s.store, api);
    m.free();
    await restoring.restoreState('long enough');
    expect(s.map.has(groupStateKey(UID, gid('gone')))).toBe(false);
    expect(JSON.parse(s.map.get(groupIndexKey(UID))!)).toEqual([gid('kept')]);
    restoring.free();
    const again = await load(s.store);
    expect(again.client.groupIds()).toEqual(['kept']);
    again.free();
    for (const p of peers.values()) p.free();
  });
});
