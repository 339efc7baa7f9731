// Encrypted channels end to end: real MLS engine, real reference server, three users each on a
// device with its own store. Founding and joining from the inbox, a member added later, a member
// removed, a key backup moved to another device, and a Welcome this device cannot use.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { BAD_BACKUP, NO_BACKUP } from './backup';
import { LOCKED_PLACEHOLDER as LOCK } from './keyManager';
import { chat, encryptedChannel, guild, join, shown, skipUnless, startWorld, type Device, type World } from './testing/harness';

// Real crypto and a real server on a machine shared with other suites: give each step room.
vi.setConfig({ testTimeout: 90_000, hookTimeout: 60_000 });

let world: World | null = null;

const online = (ids: string[], offline: string[] = []) =>
  ids.map((id) => ({ id, status: offline.includes(id) ? ('offline' as const) : ('online' as const) }));

beforeAll(async () => {
  world = await startWorld();
}, 60_000);

afterAll(async () => {
  await world?.stop();
});

describe('encrypted channel across three users', () => {
  it('founds, joins from the inbox, adds and removes members, and moves keys to another device', async (ctx) => {
    skipUnless(world, ctx);
    const w = world!;
    const ann = await w.newUser('ann');
    const bo = await w.newUser('bo');
    const cy = await w.newUser('cy');
    const devices: Device[] = [ann, bo, cy];
    const km = new Map<Device, Awaited<ReturnType<Device['load']>>>();
    for (const d of devices) {
      const m = await d.load();
      d.e2ee.setCurrentKeyManager(m);
      expect(await m.replenishKeyPackages()).toBe(10);
      km.set(d, m);
    }
    const serverId = await guild(ann, bo);
    const channel = await encryptedChannel(ann, serverId);

    // Founding: the one Welcome goes to bo; bo joins from its inbox and reads.
    expect(await ann.e2ee.foundChannelGroup(channel, serverId, () => [ann.account.id, bo.account.id])).toBe('founded');
    expect(ann.sent).toEqual([
      { channelId: channel, messages: [{ recipientId: bo.account.id, kind: 'welcome', data: expect.any(Uint8Array) }] },
    ]);
    expect(km.get(ann)!.isFounder(channel)).toBe(true);
    expect(await km.get(bo)!.processInbox()).toBe(1);
    expect(km.get(bo)!.hasGroup(channel)).toBe(true);
    expect(km.get(bo)!.isFounder(channel)).toBe(false);

    const annChat = await chat(ann, channel);
    try {
      const first = await annChat.send('hold the gate');
      expect(first.body).toBe('');
      expect(await shown(bo, channel)).toEqual(['hold the gate']);
      // the sender reads its own echo from the plaintext cache
      expect(await shown(ann, channel)).toEqual(['hold the gate']);

      // cy joins the server later: nothing readable until the founder reconciles.
      await join(ann, serverId, cy);
      await annChat.send('before cy');
      expect(await shown(cy, channel)).toEqual([LOCK, LOCK]);
      const members = [ann.account.id, bo.account.id, cy.account.id];
      expect(await ann.e2ee.syncChannelGroup(channel, online(members))).toBe(true);
      expect(ann.sent[1].messages.map((m) => [m.recipientId, m.kind])).toEqual([
        [cy.account.id, 'welcome'],
        [bo.account.id, 'commit'],
      ]);
      // cy opens the channel: not the founder and no group yet, so the inbox is applied
      expect(await cy.e2ee.syncChannelGroup(channel, online(members))).toBe(true);
      expect(await km.get(bo)!.processInbox()).toBe(1);
      await annChat.send('welcome cy');
      expect(await shown(cy, channel)).toEqual([LOCK, LOCK, 'welcome cy']);
      // bo never displayed 'before cy' while its epoch was current, and no past epoch is kept
      expect(await shown(bo, channel)).toEqual(['hold the gate', LOCK, 'welcome cy']);
      // a second opening by the founder changes nothing and sends nothing
      expect(await ann.e2ee.syncChannelGroup(channel, online(members))).toBe(false);
      expect(ann.sent).toHaveLength(2);

      // bo leaves the server: the founder's next opening removes bo; only cy gets the commit.
      await ann.core.kickMember(serverId, bo.account.id);
      const remaining = [ann.account.id, cy.account.id];
      expect(await ann.e2ee.syncChannelGroup(channel, online(remaining))).toBe(true);
      expect(ann.sent[2].messages.map((m) => [m.recipientId, m.kind])).toEqual([[cy.account.id, 'commit']]);
      expect(await km.get(cy)!.processInbox()).toBe(1);
      const secret = await annChat.send('bo is gone');
      expect(await shown(cy, channel)).toEqual([LOCK, LOCK, 'welcome cy', 'bo is gone']);
      // bo's device still holds the old epoch and gets nothing that would move it on
      expect(await km.get(bo)!.processInbox()).toBe(0);
      expect(km.get(bo)!.decryptMessage(channel, bo.core.base64ToBytes(secret.ciphertext!))).toBe(LOCK);

      // cy backs up, then restores on a second device: wrong passphrase first, then the right one.
      const cy2 = await w.newDevice(cy);
      const fresh = await cy2.load();
      cy2.e2ee.setCurrentKeyManager(fresh);
      await expect(fresh.restoreState('tent pegs and rope')).rejects.toThrow(NO_BACKUP);
      await km.get(cy)!.backupState('tent pegs and rope');
      const before = new Map(cy2.storage.map);
      await expect(fresh.restoreState('tent pegs and Rope')).rejects.toThrow(BAD_BACKUP);
      expect(cy2.storage.map).toEqual(before);
      expect(fresh.hasGroup(channel)).toBe(false);
      expect(await fresh.restoreState('tent pegs and rope')).toBe(true);
      expect(fresh.hasGroup(channel)).toBe(true);
      // cy's cached history reads here, and the next message decrypts with the restored keys
      expect(await shown(cy2, channel)).toEqual([LOCK, LOCK, 'welcome cy', 'bo is gone']);
      await annChat.send('to the new device');
      expect((await shown(cy2, channel)).at(-1)).toBe('to the new device');
      // a page restart of the second device keeps all of it
      const restarted = await cy2.load();
      cy2.e2ee.setCurrentKeyManager(restarted);
      expect((await shown(cy2, channel)).slice(2)).toEqual(['welcome cy', 'bo is gone', 'to the new device']);
    } finally {
      annChat.close();
    }
  });

  it('a member who joined while the founder is away gets in through the first online holder, and removing stays with the founder', async (ctx) => {
    skipUnless(world, ctx);
    const w = world!;
    const ann = await w.newUser('ann');
    const bo = await w.newUser('bo');
    const cy = await w.newUser('cy');
    const dan = await w.newUser('dan');
    const km = new Map<Device, Awaited<ReturnType<Device['load']>>>();
    for (const d of [ann, bo, cy, dan]) {
      const m = await d.load();
      d.e2ee.setCurrentKeyManager(m);
      await m.replenishKeyPackages();
      km.set(d, m);
    }
    const serverId = await guild(ann, bo, cy);
    const channel = await encryptedChannel(ann, serverId);
    expect(await ann.e2ee.foundChannelGroup(channel, serverId, () => [ann.account.id, bo.account.id, cy.account.id])).toBe('founded');
    expect(await km.get(bo)!.processInbox()).toBe(1);
    expect(await km.get(cy)!.processInbox()).toBe(1);
    await join(ann, serverId, dan);
    const everyone = [ann.account.id, bo.account.id, cy.account.id, dan.account.id];

    // dan has no group: the stage explains why, and opening the channel only looks at the inbox.
    expect(dan.e2ee.channelNotice(channel)).toBe('chat.waitingForKeyHolder');
    expect(await dan.e2ee.syncChannelGroup(channel, online(everyone, [ann.account.id]))).toBe(false);

    // With the founder online, nobody else touches the group.
    expect(bo.e2ee.membershipRole(km.get(bo)!, channel, online(everyone))).toBe('none');
    expect(await bo.e2ee.syncChannelGroup(channel, online(everyone))).toBe(false);
    // With the founder away, only the first online holder in leaf order (bo, not cy) adds dan.
    const away = online(everyone, [ann.account.id]);
    expect(cy.e2ee.membershipRole(km.get(cy)!, channel, away)).toBe('none');
    expect(await cy.e2ee.syncChannelGroup(channel, away)).toBe(false);
    expect(cy.sent).toEqual([]);
    expect(await bo.e2ee.syncChannelGroup(channel, away)).toBe(true);
    expect(bo.sent[0].messages.map((m) => [m.recipientId, m.kind])).toEqual([
      [dan.account.id, 'welcome'],
      [ann.account.id, 'commit'],
      [cy.account.id, 'commit'],
    ]);
    // bo's absence makes cy the holder on duty; with dan in, there is nothing left to add.
    expect(cy.e2ee.membershipRole(km.get(cy)!, channel, online(everyone, [ann.account.id, bo.account.id]))).toBe('deputy');
    expect(await dan.e2ee.syncChannelGroup(channel, away)).toBe(true);
    expect(dan.e2ee.channelNotice(channel)).toBe(null);
    expect(await km.get(cy)!.processInbox()).toBe(1);
    expect(await cy.e2ee.syncChannelGroup(channel, online(everyone, [ann.account.id, bo.account.id]))).toBe(false);

    // The founder comes back, applies the commit and finds nothing to do; a deputy never removes.
    expect(await km.get(ann)!.processInbox()).toBe(1);
    expect(await ann.e2ee.syncChannelGroup(channel, online(everyone))).toBe(false);
    expect(await bo.e2ee.syncChannelGroup(channel, online([ann.account.id, bo.account.id, dan.account.id], [ann.account.id]))).toBe(false);
    const annChat = await chat(ann, channel);
    try {
      await annChat.send('all four of us');
      for (const d of [bo, cy, dan]) expect((await shown(d, channel)).at(-1)).toBe('all four of us');
    } finally {
      annChat.close();
    }
  });

  it('a channel created while encryption loads is founded once it has loaded, and re-establishing re-keys it', async (ctx) => {
    skipUnless(world, ctx);
    const w = world!;
    const ann = await w.newUser('ann');
    const bo = await w.newUser('bo');
    const boKm = await bo.load();
    await boKm.replenishKeyPackages();
    bo.e2ee.setCurrentKeyManager(boKm);
    const serverId = await guild(ann, bo);
    const channel = await encryptedChannel(ann, serverId);
    const members = () => [ann.account.id, bo.account.id];
    expect(await ann.e2ee.reestablishChannel(channel, members())).toEqual({ ok: false, text: 'manageChannel.engineNotReady' });
    expect(await ann.e2ee.foundChannelGroup(channel, serverId, members)).toBe('deferred');
    expect(ann.e2ee.encryptOutgoing(channel, 'too early')).toEqual({ ok: false, reason: 'loading' });

    const events: string[] = [];
    const start = ann.e2ee.startKeyManager(ann.account.id, {
      onReady: () => events.push('ready'),
      onApplied: () => events.push('applied'),
      options: { store: ann.store, api: ann.api, warn: () => {} },
      pollMs: 60_000,
    });
    try {
      const annKm = (await start.started)!;
      expect(events).toEqual(['ready', 'applied']);
      expect(annKm.isFounder(channel)).toBe(true);
      expect(ann.sent.map((b) => b.messages.map((m) => m.kind))).toEqual([['welcome']]);
      expect(await boKm.processInbox()).toBe(1);
      const annChat = await chat(ann, channel);
      try {
        await annChat.send('first epoch');
        expect(await shown(bo, channel)).toEqual(['first epoch']);
        // Re-establishing: a new group, a fresh Welcome; what bo already read stays readable.
        expect(await ann.e2ee.reestablishChannel(channel, members())).toEqual({ ok: true, text: 'manageChannel.rekeyDone' });
        expect(ann.sent).toHaveLength(2);
        expect(await boKm.processInbox()).toBe(1);
        await annChat.send('second group');
        expect(await shown(bo, channel)).toEqual(['first epoch', 'second group']);
      } finally {
        annChat.close();
      }
    } finally {
      start.stop();
    }
  });

  it('a channel created while encryption loads is still founded after the page went away before the load finished', async (ctx) => {
    skipUnless(world, ctx);
    const w = world!;
    const ann = await w.newUser('ann');
    const bo = await w.newUser('bo');
    const boKm = await bo.load();
    await boKm.replenishKeyPackages();
    const serverId = await guild(ann, bo);
    const channel = await encryptedChannel(ann, serverId);
    const hooks = { onReady: () => {}, onApplied: () => {}, pollMs: 60_000 };
    const options = { store: ann.store, api: ann.api, warn: () => {} };

    // the first page: its engine never finishes loading before the page is gone
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const first = ann.e2ee.startKeyManager(ann.account.id, { ...hooks, options: { ...options, engine: () => gate.then(() => ann.e2ee.loadEngine()) } });
    expect(await ann.e2ee.foundChannelGroup(channel, serverId, () => [])).toBe('deferred');
    first.stop();
    release();
    expect(await first.started).toBe(null);
    expect(JSON.parse(ann.store.get(ann.e2ee.pendingFoundingsKey(ann.account.id))!)).toEqual([{ channel, server: serverId }]);
    // another user signing in on this browser (the same store) founds nothing of ann's
    const other = bo.e2ee.startKeyManager(bo.account.id, { ...hooks, options: { store: ann.store, api: bo.api, warn: () => {} } });
    await other.started;
    other.stop();
    expect(bo.sent).toEqual([]);
    expect(ann.store.get(ann.e2ee.pendingFoundingsKey(ann.account.id))).not.toBe(null);

    // the next page: founded with the members the server lists, and the list is emptied
    const second = ann.e2ee.startKeyManager(ann.account.id, { ...hooks, options });
    try {
      const annKm = (await second.started)!;
      expect(annKm.isFounder(channel)).toBe(true);
      expect(ann.sent.map((b) => b.messages.map((m) => [m.recipientId, m.kind]))).toEqual([[[bo.account.id, 'welcome']]]);
      expect(ann.store.get(ann.e2ee.pendingFoundingsKey(ann.account.id))).toBe(null);
      expect(await boKm.processInbox()).toBe(1);
      expect(boKm.hasGroup(channel)).toBe(true);
    } finally {
      second.stop();
    }
  });

  it('logs and skips a Welcome for a key package this device lacks, and still applies the next entry', async (ctx) => {
    skipUnless(world, ctx);
    const w = world!;
    const ann = await w.newUser('ann');
    const dan = await w.newUser('dan');
    const founder = await ann.load();
    await founder.replenishKeyPackages();
    const serverId = await guild(ann, dan);

    // One key package published from a device that is then lost.
    const lost = await w.newDevice(dan);
    const lostManager = await lost.load();
    expect(await lost.api.uploadKeyPackages([lostManager.client.keyPackage()])).toBe(1);

    const gone = await encryptedChannel(ann, serverId, 'gone');
    await founder.establishGroup(gone, [ann.account.id, dan.account.id]);

    // dan's real device publishes its own pool; the next channel's Welcome uses one of those.
    const mine = await dan.load();
    expect(await mine.replenishKeyPackages()).toBe(10);
    const kept = await encryptedChannel(ann, serverId, 'kept');
    await founder.establishGroup(kept, [ann.account.id, dan.account.id]);
    expect(ann.sent.map((b) => b.channelId)).toEqual([gone, kept]);

    expect(await mine.processInbox()).toBe(1);
    expect(dan.warnings).toEqual([['MLS inbox', 'welcome', expect.stringContaining('staged welcome')]]);
    expect(mine.hasGroup(gone)).toBe(false);
    expect(mine.hasGroup(kept)).toBe(true);
    const ct = founder.encryptMessage(kept, 'this one arrives');
    expect(mine.decryptMessage(kept, ct)).toBe('this one arrives');
  });
});
