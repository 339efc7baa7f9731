// Members committing to one channel group at the same moment, on the real server and engine: the
// server takes one commit per epoch, the others are refused, and the refused members catch up
// and find their change made or make it again. Every member ends on one epoch and reads
// everything, across several rounds and across a restart of the server.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { GroupKeyManager } from './keyManager';
import { encryptedChannel, guild, join, skipUnless, startWorld, type Device, type World } from './testing/harness';

vi.setConfig({ testTimeout: 180_000, hookTimeout: 60_000 });

let world: World | null = null;

beforeAll(async () => {
  world = await startWorld();
}, 60_000);

afterAll(async () => {
  await world?.stop();
});

interface Member {
  device: Device;
  km: GroupKeyManager;
}

async function member(w: World, name: string): Promise<Member> {
  const device = await w.newUser(name);
  const km = await device.load();
  device.e2ee.setCurrentKeyManager(km);
  await km.replenishKeyPackages();
  return { device, km };
}

const encoder = new TextEncoder();
const epochOf = (m: Member, channel: string) => m.km.client.epoch(encoder.encode(channel));

/** Every member reads what every other member sends, and all are on one epoch. */
function expectOneGroup(members: Member[], channel: string, round: string) {
  const epochs = members.map((m) => epochOf(m, channel));
  expect(new Set(epochs).size, `${round}: epochs ${epochs.join(', ')}`).toBe(1);
  const ids = members.map((m) => m.device.account.id).sort();
  for (const m of members) expect([...m.km.groupMembers(channel)].sort(), round).toEqual(ids);
  for (const sender of members) {
    const text = `${round} from ${sender.device.account.username}`;
    const ciphertext = sender.km.encryptMessage(channel, text);
    for (const reader of members) {
      if (reader !== sender) expect(reader.km.decryptMessage(channel, ciphertext), round).toBe(text);
    }
  }
}

describe('commits racing for one epoch', () => {
  it('leave one group when the founder and members add the same newcomer at once, round after round, across a restart', async (ctx) => {
    skipUnless(world, ctx);
    const w = world!;
    const founder = await member(w, 'ann');
    const bo = await member(w, 'bo');
    const cy = await member(w, 'cy');
    const serverId = await guild(founder.device, bo.device, cy.device);
    const channel = await encryptedChannel(founder.device, serverId);
    const inGroup = [founder, bo, cy];
    await founder.km.establishGroup(channel, inGroup.map((m) => m.device.account.id));
    for (const m of [bo, cy]) expect(await m.km.processInbox()).toBe(1);
    expectOneGroup(inGroup, channel, 'founded');

    // Each round one newcomer joins the server and several holders of the group add them at the
    // same instant: two racers, then three, then three again after the server was restarted.
    const rounds: { racers: Member[]; restart?: boolean }[] = [
      { racers: [founder, bo] },
      { racers: [founder, bo, cy] },
      { racers: [bo, cy] },
      { racers: [founder, bo, cy], restart: true },
    ];
    for (const [i, round] of rounds.entries()) {
      const label = `round ${i + 1}`;
      if (round.restart) await w.restartServer();
      const newcomer = await member(w, `new${i + 1}`);
      await join(founder.device, serverId, newcomer.device);
      const ids = [...inGroup, newcomer].map((m) => m.device.account.id);
      const sentBefore = round.racers.map((r) => r.device.sent.length);
      const added = await Promise.all(
        round.racers.map((r) => (r === founder ? r.km.reconcileGroup(channel, ids) : r.km.addMissingMembers(channel, ids))),
      );
      // one racer's commit was taken; the others were refused, caught up and had nothing left to add
      expect(added.filter(Boolean), label).toHaveLength(1);
      const delivered = round.racers.map((r, k) => r.device.sent.length - sentBefore[k]);
      expect(delivered.reduce((a, b) => a + b, 0), label).toBe(1);
      // the newcomer got exactly one Welcome, and everyone else the one commit
      expect(await newcomer.km.processInbox(), label).toBe(1);
      for (const m of inGroup) await m.km.processInbox();
      inGroup.push(newcomer);
      expectOneGroup(inGroup, channel, label);
      for (const m of inGroup) expect(m.device.warnings, `${label}: ${m.device.account.username}`).toEqual([]);
    }
  });

  it('let a refused member make its change after catching up when it is still needed', async (ctx) => {
    skipUnless(world, ctx);
    const w = world!;
    const founder = await member(w, 'dee');
    const eli = await member(w, 'eli');
    const serverId = await guild(founder.device, eli.device);
    const channel = await encryptedChannel(founder.device, serverId);
    await founder.km.establishGroup(channel, [founder.device.account.id, eli.device.account.id]);
    expect(await eli.km.processInbox()).toBe(1);
    // Two newcomers; each racer is told of a different one, so the loser's add is still needed.
    const fay = await member(w, 'fay');
    const gus = await member(w, 'gus');
    await join(founder.device, serverId, fay.device);
    await join(founder.device, serverId, gus.device);
    const base = [founder, eli].map((m) => m.device.account.id);
    const added = await Promise.all([
      founder.km.addMissingMembers(channel, [...base, fay.device.account.id]),
      eli.km.addMissingMembers(channel, [...base, gus.device.account.id]),
    ]);
    expect(added).toEqual([true, true]);
    // The newcomer added first finds its Welcome and then the commit adding the other; the one
    // added second finds its Welcome alone. Which racer wins is not fixed.
    const applied = [await fay.km.processInbox(), await gus.km.processInbox()];
    expect(applied.sort()).toEqual([1, 2]);
    for (const m of [founder, eli, fay, gus]) await m.km.processInbox();
    expectOneGroup([founder, eli, fay, gus], channel, 'both changes');
  });
});
