// The key manager's edge cases on the real engine and the real server: the key-package pool,
// founding with and without force, reconciling in two batches, display decryption and its cache,
// and what loading keeps or replaces.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { LOCKED_PLACEHOLDER as LOCK } from './keyManager';
import { sealBackup } from './backup';
import { encryptedChannel, guild, skipUnless, startWorld, until, type World } from './testing/harness';

// Real crypto and a real server on a machine shared with other suites: give each step room.
vi.setConfig({ testTimeout: 90_000, hookTimeout: 60_000 });

let world: World | null = null;

beforeAll(async () => {
  world = await startWorld();
}, 60_000);

afterAll(async () => {
  await world?.stop();
});

/** Every stored entry of the user's engine state (its records), for comparing before and after. */
const stateEntries = (map: Map<string, string>, uid: string) =>
  [...map].filter(([k]) => k === 'tmh_mls_state_' + uid || k.startsWith(`tmh_mls_state_${uid}.`)).sort(([a], [b]) => a.localeCompare(b));

const kinds = (batch: { messages: { recipientId: string; kind: string }[] }) =>
  batch.messages.map((m) => [m.recipientId, m.kind]);

describe('key-package pool', () => {
  it.for([
    [7, 3, 10],
    [10, 0, 10],
    [12, 0, 12],
  ])('with %i on the server makes %i and reports %i', async ([already, made, after], ctx) => {
    skipUnless(world, ctx);
    const d = await world!.newUser('kp');
    const m = await d.load();
    const other = await (await world!.newDevice(d)).load();
    await d.api.uploadKeyPackages(Array.from({ length: already }, () => other.client.keyPackage()));
    const upload = vi.spyOn(d.api, 'uploadKeyPackages');
    const makes = vi.spyOn(m.client, 'keyPackage');
    expect(await m.replenishKeyPackages()).toBe(after);
    expect(makes).toHaveBeenCalledTimes(made);
    expect(upload).toHaveBeenCalledTimes(made > 0 ? 1 : 0);
    expect(await d.core.countKeyPackages()).toBe(after);
  });
});

describe('founding', () => {
  it('founds once; with force founds again and sends fresh Welcomes to the members it can claim for', async (ctx) => {
    skipUnless(world, ctx);
    const ann = await world!.newUser('ann');
    const bo = await world!.newUser('bo');
    const cy = await world!.newUser('cy'); // never publishes a key package
    const founder = await ann.load();
    const member = await bo.load();
    await member.replenishKeyPackages();
    const serverId = await guild(ann, bo, cy);
    const ch = await encryptedChannel(ann, serverId);
    // bo listed twice (a member list that repeats someone) still gets exactly one leaf and one Welcome
    const ids = [ann.account.id, bo.account.id, cy.account.id, bo.account.id];

    await founder.establishGroup(ch, ids);
    expect(ann.sent.map(kinds)).toEqual([[[bo.account.id, 'welcome']]]);
    expect(founder.client.members(new TextEncoder().encode(ch))).toEqual([ann.account.id, bo.account.id]);
    const state = stateEntries(ann.storage.map, ann.account.id);

    await founder.establishGroup(ch, ids);
    expect(ann.sent).toHaveLength(1);
    expect(stateEntries(ann.storage.map, ann.account.id)).toEqual(state);

    expect(await member.processInbox()).toBe(1);
    const old = founder.encryptMessage(ch, 'old group');
    await founder.establishGroup(ch, ids, true);
    expect(ann.sent.map(kinds)).toEqual([[[bo.account.id, 'welcome']], [[bo.account.id, 'welcome']]]);
    expect(ann.sent[1].messages[0].data).not.toEqual(ann.sent[0].messages[0].data);
    // bo moves to the new group; text of the old one stays readable only where it was cached
    expect(await member.processInbox()).toBe(1);
    expect(member.decryptMessage(ch, founder.encryptMessage(ch, 'new group'))).toBe('new group');
    expect(member.decryptMessage(ch, old)).toBe(LOCK);
    expect(founder.decryptMessage(ch, old)).toBe('old group');
  });

  it('with no claimable key package makes a one-member group, sends nothing, and still marks it held and founded', async (ctx) => {
    skipUnless(world, ctx);
    const ann = await world!.newUser('ann');
    const bo = await world!.newUser('bo');
    const founder = await ann.load();
    const serverId = await guild(ann, bo);
    const ch = await encryptedChannel(ann, serverId);
    await founder.establishGroup(ch, [ann.account.id, bo.account.id]);
    expect(ann.sent).toEqual([]);
    expect(founder.hasGroup(ch) && founder.isFounder(ch)).toBe(true);
    expect(founder.client.members(new TextEncoder().encode(ch))).toEqual([ann.account.id]);
    expect(JSON.parse(ann.storage.map.get('tmh_mls_founder_' + ann.account.id)!)).toEqual([ch]);
    expect(JSON.parse(ann.storage.map.get('tmh_mls_groups_' + ann.account.id)!)).toEqual([ch]);
  });

  it('skips a member whose claimed key package names somebody else', async (ctx) => {
    skipUnless(world, ctx);
    const ann = await world!.newUser('ann');
    const bo = await world!.newUser('bo');
    const founder = await ann.load();
    const serverId = await guild(ann, bo);
    const ch = await encryptedChannel(ann, serverId);
    // bo's pool holds a package made for another identity
    const forger = await ann.e2ee.loadEngine();
    const stranger = new forger.MlsClient('someone-else');
    await bo.api.uploadKeyPackages([stranger.keyPackage()]);
    stranger.free();
    await founder.establishGroup(ch, [ann.account.id, bo.account.id]);
    expect(ann.sent).toEqual([]);
    expect(founder.client.members(new TextEncoder().encode(ch))).toEqual([ann.account.id]);
  });
});

describe('reconciling', () => {
  it('adds and removes in two batches: Welcome and add commit first, then the remove commit to those who remain (the new member included)', async (ctx) => {
    skipUnless(world, ctx);
    const [ann, bo, cy, dee] = await Promise.all(['ann', 'bo', 'cy', 'dee'].map((n) => world!.newUser(n)));
    const founder = await ann.load();
    const managers = await Promise.all([bo, cy, dee].map((d) => d.load()));
    for (const m of managers) await m.replenishKeyPackages();
    const [mb, mc, md] = managers;
    const serverId = await guild(ann, bo, cy, dee);
    const ch = await encryptedChannel(ann, serverId);
    await founder.establishGroup(ch, [ann.account.id, bo.account.id, cy.account.id]);
    expect(await mb.processInbox()).toBe(1);
    expect(await mc.processInbox()).toBe(1);

    // a device that holds the group but did not found it never reconciles
    expect(await mb.reconcileGroup(ch, [bo.account.id])).toBe(false);
    expect(bo.sent).toEqual([]);

    // dee comes in, cy leaves the server
    await ann.core.kickMember(serverId, cy.account.id);
    expect(await founder.reconcileGroup(ch, [ann.account.id, bo.account.id, dee.account.id])).toBe(true);
    expect(ann.sent.slice(1).map(kinds)).toEqual([
      // cy has left the server: her copy of the add commit is refused by the server on its own,
      // and the rest of the batch is taken
      [
        [dee.account.id, 'welcome'],
        [bo.account.id, 'commit'],
        [cy.account.id, 'commit'],
      ],
      [
        [bo.account.id, 'commit'],
        [dee.account.id, 'commit'],
      ],
    ]);
    for (const m of [mb, mc, md]) await m.processInbox();
    expect(md.hasGroup(ch)).toBe(true);
    const after = founder.encryptMessage(ch, 'after the change');
    expect(mb.decryptMessage(ch, after)).toBe('after the change');
    expect(md.decryptMessage(ch, after)).toBe('after the change');
    expect(mc.decryptMessage(ch, after)).toBe(LOCK);
    expect(founder.client.members(new TextEncoder().encode(ch)).sort()).toEqual(
      [ann.account.id, bo.account.id, dee.account.id].sort(),
    );
  });
});

describe('display decryption', () => {
  it('decrypts once, serves repeats from the cache, retries a failure, and keeps everything across a restart', async (ctx) => {
    skipUnless(world, ctx);
    const ann = await world!.newUser('ann');
    const bo = await world!.newUser('bo');
    const founder = await ann.load();
    const serverId = await guild(ann, bo);
    const ch = await encryptedChannel(ann, serverId);
    await founder.establishGroup(ch, [ann.account.id]);

    let reader = await bo.load();
    bo.e2ee.setCurrentKeyManager(reader);
    await reader.replenishKeyPackages();
    await founder.reconcileGroup(ch, [ann.account.id, bo.account.id]);
    const text = 'ünïcode ✓ and 🔒';
    const b64 = ann.core.bytesToBase64(founder.encryptMessage(ch, text));

    // the Welcome has not been applied yet: locked, and nothing cached or saved
    const savedBefore = stateEntries(bo.storage.map, bo.account.id);
    expect(bo.e2ee.decryptForDisplay(ch, b64)).toBe(LOCK);
    expect(reader.ptCache.size).toBe(0);
    expect(stateEntries(bo.storage.map, bo.account.id)).toEqual(savedBefore);

    expect(await reader.processInbox()).toBe(1);
    const engineDecrypt = vi.spyOn(reader.client, 'decrypt');
    expect(bo.e2ee.decryptForDisplay(ch, b64)).toBe(text);
    expect(bo.e2ee.decryptForDisplay(ch, b64)).toBe(text);
    expect(engineDecrypt).toHaveBeenCalledTimes(1);
    expect(bo.e2ee.decryptForDisplay(ch, b64.slice(0, -1) + '!')).toBe(LOCK);

    // a restart reads from the persisted cache and still holds the group
    reader = await bo.load();
    bo.e2ee.setCurrentKeyManager(reader);
    expect(bo.e2ee.decryptForDisplay(ch, b64)).toBe(text);
    expect(reader.hasGroup(ch)).toBe(true);
    expect(reader.decryptMessage(ch, founder.encryptMessage(ch, 'next'))).toBe('next');
    // the sender's own text after its restart comes from its cache too
    const founderAgain = await ann.load();
    expect(founderAgain.decryptMessage(ch, ann.core.base64ToBytes(b64))).toBe(text);
  });

  it('encrypting in a channel this device holds no group for raises the engine error and caches nothing', async (ctx) => {
    skipUnless(world, ctx);
    const ann = await world!.newUser('ann');
    const m = await ann.load();
    ann.e2ee.setCurrentKeyManager(m);
    expect(() => m.encryptMessage('404', 'hello')).toThrow('unknown group');
    expect(m.ptCache.size).toBe(0);
    expect(ann.e2ee.encryptOutgoing('404', 'hello')).toEqual({ ok: false, reason: 'no-group', error: 'unknown group' });
  });
});

describe('loading', () => {
  it('replaces state that will not import with a fresh identity, saved at once, and reads bad lists as empty', async (ctx) => {
    skipUnless(world, ctx);
    const ann = await world!.newUser('ann');
    const uid = ann.account.id;
    ann.storage.map.set('tmh_mls_state_' + uid, 'AAEC'); // three bytes: not a state blob
    ann.storage.map.set('tmh_mls_groups_' + uid, '{not json');
    ann.storage.map.set('tmh_mls_founder_' + uid, '"a string"');
    ann.storage.map.set('tmh_mls_pt_' + uid, '[1,2]');
    const m = await ann.load();
    expect(m.groupIds.size + m.founders.size + m.ptCache.size).toBe(0);
    expect(ann.storage.map.has('tmh_mls_state_' + uid)).toBe(false); // the unreadable entry is gone
    const saved = ann.storage.map.get('tmh_mls_state_' + uid + '.base')!;
    // the saved identity and signing key (the blob's first two fields) are the ones used from now on
    const head = 4 + new TextEncoder().encode(uid).length + 4 + 32;
    const again = await ann.load();
    expect(again.client.export().subarray(0, head)).toEqual(ann.core.base64ToBytes(saved).subarray(0, head));
    expect(again.client.export().subarray(0, head)).toEqual(m.client.export().subarray(0, head));
  });
});

describe('persistence', () => {
  it('writes the state once per turn however many engine calls, at once after encrypting, and before a cache the store refuses', async (ctx) => {
    skipUnless(world, ctx);
    const ann = await world!.newUser('ann');
    const bo = await world!.newUser('bo');
    const founder = await ann.load();
    const serverId = await guild(ann, bo);
    const ch = await encryptedChannel(ann, serverId);
    // bo's store counts state writes and refuses the plaintext cache, like a full local store
    const writes: string[] = [];
    const store = {
      get: (k: string) => bo.store.get(k),
      remove: (k: string) => bo.store.remove(k),
      set(k: string, v: string) {
        writes.push(k.replace(bo.account.id, ''));
        if (k.startsWith('tmh_mls_pt_')) throw new Error('quota exceeded');
        bo.store.set(k, v);
      },
    };
    const reader = await bo.e2ee.GroupKeyManager.load(bo.account.id, { store, api: bo.api, warn: () => {} });
    await reader.replenishKeyPackages();
    await founder.establishGroup(ch, [ann.account.id, bo.account.id]);
    expect(await reader.processInbox()).toBe(1);
    await reader.settled();
    writes.length = 0;

    const texts = Array.from({ length: 50 }, (_, i) => `order ${i}`);
    const cts = texts.map((t) => founder.encryptMessage(ch, t));
    expect(cts.map((ct) => reader.decryptMessage(ch, ct))).toEqual(texts);
    expect(writes).toEqual([]); // nothing yet: the burst is written at the end of the turn
    await Promise.resolve();
    const groupRecord = 'tmh_mls_state_.g.' + ann.core.bytesToBase64(new TextEncoder().encode(ch));
    expect(writes).toEqual([groupRecord, 'tmh_mls_pt_']);
    // the refused cache cost nothing of the state, and the texts stay readable on this page
    const restarted = await bo.e2ee.GroupKeyManager.load(bo.account.id, { store: bo.store, api: bo.api });
    expect(restarted.client.export()).toEqual(reader.client.export());
    expect(reader.decryptMessage(ch, cts[7])).toBe('order 7');

    writes.length = 0;
    reader.encryptMessage(ch, 'mine');
    expect(writes).toEqual([groupRecord]); // written before the ciphertext leaves
  });
});

describe('restoring', () => {
  it("passes the engine's import error on and keeps this device's state when the backup's engine state is damaged", async (ctx) => {
    skipUnless(world, ctx);
    const ann = await world!.newUser('ann');
    const m = await ann.load();
    m.createGroup(new TextEncoder().encode('77'));
    m.markGroup('77');
    const payload = new TextEncoder().encode(JSON.stringify({ mls: 'AAEC', founders: [], groups: [], pt: {} }));
    await ann.api.storeMlsBackup(await sealBackup('long enough', payload));
    await m.settled();
    const before = new Map(ann.storage.map);
    await expect(m.restoreState('long enough')).rejects.toThrow('export: unexpected end');
    expect(ann.storage.map).toEqual(before);
    expect(m.hasGroup('77')).toBe(true);
    expect(m.client.groupIds()).toEqual(['77']);
  });
});

describe('manager start', () => {
  it('loads, makes current, tops up, applies the inbox, reports ready, then polls until stopped', async (ctx) => {
    skipUnless(world, ctx);
    const ann = await world!.newUser('ann');
    const bo = await world!.newUser('bo');
    const founder = await ann.load();
    const serverId = await guild(ann, bo);
    // bo's first device publishes, is lost; the Welcome waits for bo's account, not for a device
    const lost = await world!.newDevice(bo);
    await lost.api.uploadKeyPackages([(await lost.load()).client.keyPackage()]);
    const first = await encryptedChannel(ann, serverId, 'first');
    await founder.establishGroup(first, [ann.account.id, bo.account.id]);

    const events: string[] = [];
    const start = bo.e2ee.startKeyManager(bo.account.id, {
      onReady: () => events.push('ready'),
      onApplied: () => events.push('applied'),
      options: { store: bo.store, api: bo.api, warn: () => {} },
      pollMs: 100,
    });
    try {
      const km = (await start.started)!;
      expect(bo.e2ee.currentKeyManager()).toBe(km);
      expect(events).toEqual(['ready']); // the Welcome was for the lost device's package
      expect(await bo.core.countKeyPackages()).toBe(10);

      const second = await encryptedChannel(ann, serverId, 'second');
      await founder.establishGroup(second, [ann.account.id, bo.account.id]);
      await until('the poll applies the Welcome', () => events.includes('applied'));
      expect(km.hasGroup(second)).toBe(true);
    } finally {
      start.stop();
    }
    expect(bo.e2ee.currentKeyManager()).toBe(null);
  });
});
