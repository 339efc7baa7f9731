import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  ALL_PERMISSIONS,
  OVERRIDE_PERMISSIONS,
  Permission,
  RANK_LADDER,
  ROLE_PERMISSIONS,
  assignableRoles,
  canActFromMenu,
  canActOnMember,
  canEditEveryoneBits,
  canManageRole,
  cycleOverrideBit,
  hasPermission,
  isEmptyOverride,
  memberRank,
  missingRankPresets,
  moveRole,
  orderRoles,
  rank,
  roleBitState,
  toggleRoleBit,
} from './permissions';
import type { Role } from './records';
import en from './i18n/en.json';

const role = (id: string, position: number, extra: Partial<Role> = {}): Role => ({
  id,
  name: id,
  permissions: 0,
  color: null,
  hoist: false,
  position,
  is_everyone: false,
  ...extra,
});
const everyone = role('ev', 0, { is_everyone: true, name: '@everyone' });
const roles = [everyone, role('r1', 1), role('r3', 3), role('r5', 5), role('r7', 7)];

describe('bits', () => {
  it('ALL_PERMISSIONS holds every bit, and each offered box names its bit with a label of its own', () => {
    expect(Object.values(Permission).reduce((a, b) => a | b, 0)).toBe(ALL_PERMISSIONS);
    const boxes = [...ROLE_PERMISSIONS, ...OVERRIDE_PERMISSIONS];
    for (const o of boxes) {
      expect(o.bit).toBe(Permission[o.name]);
      expect(typeof en[o.label]).toBe('string');
    }
    expect(new Set(ROLE_PERMISSIONS.map((o) => o.bit)).size).toBe(ROLE_PERMISSIONS.length);
    expect(new Set(boxes.map((o) => en[o.label])).size).toBe(new Set(boxes.map((o) => o.bit)).size);
    // Sending is decided per channel; managing messages can be granted either way.
    expect(ROLE_PERMISSIONS.some((o) => o.bit === Permission.SEND_MESSAGES)).toBe(false);
    expect(OVERRIDE_PERMISSIONS.map((o) => o.bit).sort()).toEqual([Permission.MANAGE_MESSAGES, Permission.SEND_MESSAGES].sort());
  });

  it('the rank ladder runs from an administrator down to a rank with no rights, each holding what the one below does', () => {
    const holds = (permissions: number, bit: number) => hasPermission({ owner: false, permissions }, bit);
    const bits = Object.values(Permission);
    expect(bits.every((b) => holds(RANK_LADDER[0].permissions, b))).toBe(true);
    expect(RANK_LADDER[RANK_LADDER.length - 1].permissions).toBe(0);
    for (let i = 1; i < RANK_LADDER.length; i++) {
      const [above, below] = [RANK_LADDER[i - 1].permissions, RANK_LADDER[i].permissions];
      for (const b of bits) if (holds(below, b)) expect(holds(above, b), `${RANK_LADDER[i - 1].name} / ${b}`).toBe(true);
      expect(bits.some((b) => holds(above, b) && !holds(below, b)), RANK_LADDER[i].name).toBe(true);
    }
    // Told apart in the member list by name and colour.
    expect(new Set(RANK_LADDER.map((r) => r.name)).size).toBe(RANK_LADDER.length);
    expect(new Set(RANK_LADDER.map((r) => r.color)).size).toBe(RANK_LADDER.length);
    for (const r of RANK_LADDER) expect(r.color >= 0 && r.color <= 0xffffff).toBe(true);
  });

  it('every bit the editors offer has a row in the server table that proves it is enforced', () => {
    const table = readFileSync(new URL('../../server/tests/authz_test.cpp', import.meta.url), 'utf8');
    const block = table.slice(table.indexOf('TEST(Authorization, EveryOfferedBitIsEnforced)'));
    const proven = [...block.matchAll(/\{"([A-Z_]+)", (\d+),/g)].map((m) => [m[1], Number(m[2])]);
    const offered = [...ROLE_PERMISSIONS, ...OVERRIDE_PERMISSIONS].map((o) => {
      const name = (Object.keys(Permission) as (keyof typeof Permission)[]).find((k) => Permission[k] === o.bit)!;
      return [name, o.bit];
    });
    const key = (rows: (string | number)[][]) => [...new Set(rows.map((r) => r.join(':')))].sort();
    expect(key(proven)).toEqual(key(offered));
  });

  const every = Object.values(Permission);
  it.each([
    ['owner with no bits', { owner: true, permissions: 0 }, every, []],
    ['administrator', { owner: false, permissions: 4096 }, every, []],
    ['manage messages only', { owner: false, permissions: 64 }, [64], [2, 1, 8192]],
    ['not loaded', null, [], every],
  ])('hasPermission: %s', (_l, perms, yes, no) => {
    for (const bit of yes) expect(hasPermission(perms, bit)).toBe(true);
    for (const bit of no) expect(hasPermission(perms, bit)).toBe(false);
  });
});

describe('seniority', () => {
  const members = [
    { id: 'me', roleIds: ['r5', 'r1'] },
    { id: 'peer', roleIds: ['r5'] },
    { id: 'low', roleIds: ['r3'] },
    { id: 'none', roleIds: [] },
  ];
  it.each([
    ['highest held role', { owner: false, permissions: 0 }, 'me', 5],
    ['owner', { owner: true, permissions: 0 }, 'me', Infinity],
    ['no roles', { owner: false, permissions: 0 }, 'none', 0],
    ['not a member', { owner: false, permissions: 0 }, 'ghost', 0],
    ['perms not loaded', null, 'me', 5],
  ])('rank: %s', (_l, perms, id, expected) => {
    expect(rank(perms, id, members, roles)).toBe(expected);
  });

  it.each([
    [5, ['r1', 'r3'], ['r5', 'r7']],
    [Infinity, ['r1', 'r3', 'r5', 'r7'], []],
    [0, [], ['r1', 'r3', 'r5', 'r7']],
  ])('rank %s may manage %j, not %j', (myRank, yes, no) => {
    for (const id of yes) expect(canManageRole(roles.find((r) => r.id === id)!, myRank)).toBe(true);
    for (const id of no) expect(canManageRole(roles.find((r) => r.id === id)!, myRank)).toBe(false);
    expect(canManageRole(everyone, myRank)).toBe(false);
    expect(canEditEveryoneBits(myRank)).toBe(myRank > 0);
  });

  it('assignable roles: below the rank, highest first, never @everyone', () => {
    expect(assignableRoles(roles, 6).map((r) => r.id)).toEqual(['r5', 'r3', 'r1']);
    expect(assignableRoles(roles, 1)).toEqual([]);
  });

  const kick = { owner: false, permissions: Permission.KICK_MEMBERS };
  it.each([
    ['a lower member', 'low', kick, true],
    ['a member of equal rank', 'peer', kick, false],
    ['oneself', 'me', kick, false],
    ['without the bit', 'low', { owner: false, permissions: Permission.BAN_MEMBERS }, false],
  ])('members tab: kick %s = %s', (_l, id, perms, allowed) => {
    const me = rank(perms, 'me', members, roles);
    const them = memberRank(members.find((m) => m.id === id)!, 'owner-id', roles);
    expect(canActOnMember(perms, Permission.KICK_MEMBERS, 'me', me, { id }, them)).toBe(allowed);
  });

  it('the owner outranks everybody; nobody outranks the owner', () => {
    expect(memberRank({ id: 'boss', roleIds: [] }, 'boss', roles)).toBe(Infinity);
    const owner = { owner: true, permissions: 0 };
    expect(canActOnMember(owner, 16, 'boss', Infinity, { id: 'peer' }, 5)).toBe(true);
    expect(canActOnMember(kick, 16, 'me', 5, { id: 'boss' }, Infinity)).toBe(false);
  });

  it.each([
    ['a member', { id: 'peer', role: 'member' as const }, true],
    ['the founder', { id: 'boss', role: 'founder' as const }, false],
    ['oneself', { id: 'me', role: 'member' as const }, false],
  ])('member menu: kick %s = %s (no seniority check)', (_l, member, allowed) => {
    expect(canActFromMenu({ owner: false, permissions: 16 }, 16, 'me', member)).toBe(allowed);
  });
});

describe('role list and editor', () => {
  it('orders by position, @everyone last, and a move recomputes positions', () => {
    const ordered = orderRoles(roles);
    expect(ordered.map((r) => r.id)).toEqual(['r7', 'r5', 'r3', 'r1', 'ev']);
    expect(moveRole(ordered, 2, -1)).toEqual([
      { id: 'r7', position: 4 },
      { id: 'r3', position: 3 },
      { id: 'r5', position: 2 },
      { id: 'r1', position: 1 },
    ]);
    expect(moveRole(ordered, 0, -1)).toBeNull();
    expect(moveRole(ordered, 3, 1)).toBeNull(); // @everyone is never a neighbour to swap with
  });

  it('Administrator shows every box checked and locked, and keeps the other bits underneath', () => {
    let pending = Permission.KICK_MEMBERS | Permission.MANAGE_EVENTS;
    pending = toggleRoleBit(pending, Permission.ADMINISTRATOR);
    expect(roleBitState(pending, Permission.BAN_MEMBERS)).toEqual({ checked: true, locked: true });
    expect(roleBitState(pending, Permission.ADMINISTRATOR)).toEqual({ checked: true, locked: false });
    expect(pending).toBe(4096 | 16 | 32);
    pending = toggleRoleBit(pending, Permission.ADMINISTRATOR);
    expect(pending).toBe(16 | 32);
    expect(roleBitState(pending, Permission.BAN_MEMBERS)).toEqual({ checked: false, locked: false });
  });
});

describe('overrides', () => {
  it('a neutral bit cycles allow, deny, neutral; the third click empties the override', () => {
    const bit = Permission.SEND_MESSAGES;
    const states = [{ allow: 0, deny: 0 }];
    for (let i = 0; i < 3; i++) states.push(cycleOverrideBit(states[states.length - 1], bit));
    expect(states).toEqual([
      { allow: 0, deny: 0 },
      { allow: bit, deny: 0 },
      { allow: 0, deny: bit },
      { allow: 0, deny: 0 },
    ]);
    expect(isEmptyOverride(states[3])).toBe(true);
  });

  it('cycling one bit leaves the other alone', () => {
    const o = { allow: Permission.MANAGE_MESSAGES, deny: 0 };
    expect(cycleOverrideBit(o, Permission.SEND_MESSAGES)).toEqual({ allow: 64 | 8192, deny: 0 });
    expect(isEmptyOverride(cycleOverrideBit(cycleOverrideBit(o, 8192), 8192))).toBe(false);
  });
});

describe('rank ladder', () => {
  it('skips a preset whose exact name exists', () => {
    const missing = missingRankPresets([{ name: '⭐ Officer' }, { name: 'Member' }]);
    expect(missing.map((p) => p.name)).toEqual(['👑 Leader', '🎖️ Vice Leader', '⚔️ Veteran', '🔹 Member', '🛡️ Recruit']);
  });
});
