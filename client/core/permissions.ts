// Permission bits and role seniority. The server decides and enforces; the client only mirrors its
// answer (`getMyPermissions`) to offer or hide actions, and never combines roles into rights.
import type { MemberEntry } from './entries';
import type { MessageKey } from './i18n';
import type { MemberPermissions, Role } from './records';

export const Permission = {
  MANAGE_SERVER: 1,
  MANAGE_ROLES: 2,
  MANAGE_CHANNELS: 4,
  CREATE_INVITE: 8,
  KICK_MEMBERS: 16,
  MANAGE_EVENTS: 32,
  MANAGE_MESSAGES: 64,
  PRIORITY_SPEAKER: 128,
  POST_ANNOUNCEMENTS: 256,
  MUTE_DISCONNECT: 512,
  BAN_MEMBERS: 1024,
  VIEW_CHANNELS: 2048,
  ADMINISTRATOR: 4096,
  SEND_MESSAGES: 8192,
} as const;

export type PermissionName = keyof typeof Permission;
export type PermissionBit = (typeof Permission)[PermissionName];

/** All fourteen bits. */
export const ALL_PERMISSIONS = 16383;

export interface PermissionOption {
  bit: PermissionBit;
  name: PermissionName;
  /** catalogue key of the label in the role editor */
  label: MessageKey;
}

export const PERMISSION_LABELS: Record<PermissionName, MessageKey> = {
  MANAGE_SERVER: 'perm.manageServer',
  MANAGE_ROLES: 'perm.manageRoles',
  MANAGE_CHANNELS: 'perm.manageChannels',
  CREATE_INVITE: 'perm.createInvite',
  KICK_MEMBERS: 'perm.kickMembers',
  MANAGE_EVENTS: 'perm.manageEvents',
  MANAGE_MESSAGES: 'perm.manageMessages',
  PRIORITY_SPEAKER: 'perm.prioritySpeaker',
  POST_ANNOUNCEMENTS: 'perm.postAnnouncements',
  MUTE_DISCONNECT: 'perm.muteDisconnect',
  BAN_MEMBERS: 'perm.banMembers',
  VIEW_CHANNELS: 'perm.viewChannels',
  ADMINISTRATOR: 'perm.administrator',
  SEND_MESSAGES: 'perm.sendMessages',
};

const option = (name: PermissionName): PermissionOption => ({
  bit: Permission[name],
  name,
  label: PERMISSION_LABELS[name],
});

/**
 * The role editor's checkboxes, in display order (Send Messages is an override-only bit). Mute /
 * Disconnect is held back: nothing lets anyone mute or disconnect another member yet, and a box
 * that grants nothing would mislead. Roles that already carry the bit keep it.
 */
export const ROLE_PERMISSIONS: readonly PermissionOption[] = (
  [
    'ADMINISTRATOR',
    'MANAGE_SERVER',
    'MANAGE_ROLES',
    'MANAGE_CHANNELS',
    'CREATE_INVITE',
    'KICK_MEMBERS',
    'BAN_MEMBERS',
    'MANAGE_EVENTS',
    'MANAGE_MESSAGES',
    'POST_ANNOUNCEMENTS',
    'PRIORITY_SPEAKER',
    'VIEW_CHANNELS',
  ] as const
).map(option);

/** The bits offered per channel override, in display order. */
export const OVERRIDE_PERMISSIONS: readonly PermissionOption[] = (
  ['SEND_MESSAGES', 'MANAGE_MESSAGES'] as const
).map(option);

export interface RankPreset {
  name: string;
  permissions: number;
  /** 24-bit RGB */
  color: number;
}

/** The preset rank ladder, most senior first. */
export const RANK_LADDER: readonly RankPreset[] = [
  { name: '👑 Leader', permissions: Permission.ADMINISTRATOR, color: 0xf1c40f },
  { name: '🎖️ Vice Leader', permissions: 4095, color: 0xbdc3c7 },
  {
    name: '⭐ Officer',
    permissions:
      Permission.KICK_MEMBERS |
      Permission.BAN_MEMBERS |
      Permission.MUTE_DISCONNECT |
      Permission.MANAGE_MESSAGES |
      Permission.MANAGE_EVENTS |
      Permission.CREATE_INVITE |
      Permission.PRIORITY_SPEAKER |
      Permission.POST_ANNOUNCEMENTS,
    color: 0xe67e22,
  },
  { name: '⚔️ Veteran', permissions: Permission.CREATE_INVITE | Permission.PRIORITY_SPEAKER, color: 0x2ecc71 },
  { name: '🔹 Member', permissions: Permission.CREATE_INVITE, color: 0x95a5a6 },
  { name: '🛡️ Recruit', permissions: 0, color: 0x27ae60 },
];

/** Whether the current user holds a right: owners and administrators hold every right. */
export function hasPermission(perms: MemberPermissions | null | undefined, bit: number): boolean {
  if (!perms) return false;
  if (perms.owner) return true;
  if ((perms.permissions & Permission.ADMINISTRATOR) !== 0) return true;
  return (perms.permissions & bit) !== 0;
}

/** Highest position among the held roles; 0 when none. */
export function highestPosition(roleIds: readonly string[], roles: readonly Role[]): number {
  const held = new Set(roleIds);
  let top = 0;
  for (const r of roles) if (held.has(r.id) && r.position > top) top = r.position;
  return top;
}

/** The current user's rank in a server: Infinity for the owner, 0 when not listed or roleless. */
export function rank(
  perms: MemberPermissions | null | undefined,
  userId: string,
  members: readonly Pick<MemberEntry, 'id' | 'roleIds'>[],
  roles: readonly Role[],
): number {
  if (perms?.owner) return Infinity;
  const me = members.find((m) => m.id === userId);
  return me ? highestPosition(me.roleIds, roles) : 0;
}

/** Another member's rank: Infinity for the server's owner. */
export function memberRank(
  member: Pick<MemberEntry, 'id' | 'roleIds'>,
  ownerId: string,
  roles: readonly Role[],
): number {
  if (member.id === ownerId) return Infinity;
  return highestPosition(member.roleIds, roles);
}

/** A non-everyone role may be edited, moved, deleted and given when it sits below the rank. */
export function canManageRole(role: Role, myRank: number): boolean {
  return !role.is_everyone && role.position < myRank;
}

/** The @everyone role's bits (only those) may be edited by anyone with a rank above 0. */
export function canEditEveryoneBits(myRank: number): boolean {
  return myRank > 0;
}

/** Members tab: actions on a member need a lower-ranked other member and the action's bit. */
export function canActOnMember(
  perms: MemberPermissions | null | undefined,
  bit: number,
  myId: string,
  myRank: number,
  member: Pick<MemberEntry, 'id'>,
  theirRank: number,
): boolean {
  return member.id !== myId && myRank > theirRank && hasPermission(perms, bit);
}

/** Members tab: the roles that can be given, highest position first. */
export function assignableRoles(roles: readonly Role[], myRank: number): Role[] {
  return roles.filter((r) => canManageRole(r, myRank)).sort((a, b) => b.position - a.position);
}

/**
 * Member menu and user card: looser than the members tab (the server refuses what seniority
 * forbids and the refusal is shown).
 */
export function canActFromMenu(
  perms: MemberPermissions | null | undefined,
  bit: number,
  myId: string,
  member: Pick<MemberEntry, 'id' | 'role'>,
): boolean {
  return hasPermission(perms, bit) && member.id !== myId && member.role !== 'founder';
}

/** The role list: non-everyone roles by position, highest first, then @everyone. */
export function orderRoles(roles: readonly Role[]): Role[] {
  const ranked = roles.filter((r) => !r.is_everyone).sort((a, b) => b.position - a.position);
  return [...ranked, ...roles.filter((r) => r.is_everyone)];
}

/**
 * Swaps a role with its neighbour (delta -1 = up, +1 = down) in the non-everyone list (highest
 * first) and returns the positions to send: list length minus index. Null when it cannot move.
 */
export function moveRole(
  ordered: readonly Role[],
  index: number,
  delta: -1 | 1,
): { id: string; position: number }[] | null {
  const list = ordered.filter((r) => !r.is_everyone);
  const target = index + delta;
  if (index < 0 || index >= list.length || target < 0 || target >= list.length) return null;
  const next = [...list];
  [next[index], next[target]] = [next[target], next[index]];
  return next.map((r, i) => ({ id: r.id, position: next.length - i }));
}

/** One checkbox click in the role editor. */
export function toggleRoleBit(pending: number, bit: number): number {
  return pending ^ bit;
}

/** How a role-editor checkbox shows: Administrator checks and locks every other box. */
export function roleBitState(pending: number, bit: number): { checked: boolean; locked: boolean } {
  const admin = (pending & Permission.ADMINISTRATOR) !== 0;
  if (bit !== Permission.ADMINISTRATOR && admin) return { checked: true, locked: true };
  return { checked: (pending & bit) !== 0, locked: false };
}

export type OverrideBitState = 'allow' | 'deny' | 'neutral';

export function overrideBitState(o: { allow: number; deny: number }, bit: number): OverrideBitState {
  if (o.allow & bit) return 'allow';
  if (o.deny & bit) return 'deny';
  return 'neutral';
}

/** One click on an override bit: neutral -> allow -> deny -> neutral. */
export function cycleOverrideBit(
  o: { allow: number; deny: number },
  bit: number,
): { allow: number; deny: number } {
  switch (overrideBitState(o, bit)) {
    case 'allow':
      return { allow: o.allow & ~bit, deny: o.deny | bit };
    case 'deny':
      return { allow: o.allow, deny: o.deny & ~bit };
    default:
      return { allow: o.allow | bit, deny: o.deny };
  }
}

/** An override with both sets empty is deleted instead of written. */
export function isEmptyOverride(o: { allow: number; deny: number }): boolean {
  return o.allow === 0 && o.deny === 0;
}

/** The ladder presets still missing (no existing role has the exact name), in ladder order. */
export function missingRankPresets(existing: readonly Pick<Role, 'name'>[]): RankPreset[] {
  const names = new Set(existing.map((r) => r.name));
  return RANK_LADDER.filter((p) => !names.has(p.name));
}
