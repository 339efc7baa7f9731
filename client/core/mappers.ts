// Wire records -> store entries.
import {
  UNCATEGORISED_GROUP_ID,
  UNCATEGORISED_GROUP_LABEL,
  type ChannelEntry,
  type ChannelGroup,
  type CurrentUser,
  type HoistRole,
  type MemberEntry,
  type MessageEntry,
  type ServerEntry,
} from './entries';
import { LanguageStore } from './i18n';
import type { Account, Category, Channel, Member, Message, Role, Server } from './records';

/** Badge initials: the first letter of each of the first three words, upper-cased; "?" for none. */
export function serverInitials(name: string): string {
  const words = name.split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return '?';
  // Iterate by code point so a leading emoji or astral letter is not cut in half.
  return words
    .slice(0, 3)
    .map((w) => [...w][0].toUpperCase())
    .join('');
}

export function toServerEntry(server: Server, activeServerId: string): ServerEntry {
  const entry: ServerEntry = {
    id: server.id,
    name: server.name,
    short: serverInitials(server.name ?? ''),
    active: server.id === activeServerId,
  };
  if (server.icon_url != null) entry.iconUrl = server.icon_url;
  if (server.banner_url != null) entry.bannerUrl = server.banner_url;
  if (server.chat_bg_url != null) entry.chatBgUrl = server.chat_bg_url;
  if (server.ticket_log_channel_id != null) entry.ticketLogChannelId = server.ticket_log_channel_id;
  return entry;
}

function byPosition<T extends { position: number }>(list: readonly T[]): T[] {
  // Array.prototype.sort is stable, so equal positions keep the server's order.
  return [...list].sort((a, b) => a.position - b.position);
}

export function toChannelEntry(channel: Channel): ChannelEntry {
  return {
    id: channel.id,
    name: channel.name,
    kind: channel.announcement ? 'announcement' : channel.kind === 'voice' ? 'voice' : 'text',
    e2ee: channel.e2ee === true,
    position: channel.position,
    categoryId: channel.category_id ?? null,
    roleIds: channel.role_ids ?? [],
    ...(channel.can_send === false ? { readOnly: true as const } : {}),
    ...(typeof channel.topic === 'string' && channel.topic.trim() !== '' ? { topic: channel.topic } : {}),
    ...(channel.slowmode_seconds ? { slowmodeSeconds: channel.slowmode_seconds } : {}),
  };
}

export function groupChannels(channels: readonly Channel[], categories: readonly Category[]): ChannelGroup[] {
  const sortedCategories = byPosition(categories);
  const buckets = new Map<string, ChannelEntry[]>();
  const uncategorised: ChannelEntry[] = [];
  for (const channel of byPosition(channels)) {
    const entry = toChannelEntry(channel);
    if (channel.category_id) {
      const bucket = buckets.get(channel.category_id);
      if (bucket) bucket.push(entry);
      else buckets.set(channel.category_id, [entry]);
    } else {
      uncategorised.push(entry);
    }
  }
  const groups: ChannelGroup[] = [];
  if (uncategorised.length > 0) {
    groups.push({
      id: UNCATEGORISED_GROUP_ID,
      label: UNCATEGORISED_GROUP_LABEL,
      channels: uncategorised,
      position: -1,
      roleIds: [],
    });
  }
  for (const category of sortedCategories) {
    groups.push({
      id: category.id,
      label: category.name,
      channels: buckets.get(category.id) ?? [],
      position: category.position,
      roleIds: category.role_ids ?? [],
    });
  }
  return groups;
}

export function toMemberEntry(member: Member, ownerId: string): MemberEntry {
  const name = [member.nickname, member.display_name, member.username].find(
    (n): n is string => typeof n === 'string' && n !== '',
  );
  return {
    id: member.user_id,
    name: name ?? '',
    avatarUrl: member.avatar_url ?? null,
    status: member.status === 'offline' ? 'offline' : 'online',
    role: member.user_id === ownerId ? 'founder' : 'member',
    roleIds: member.role_ids ?? [],
  };
}

/**
 * Hour and minute as the interface language writes them ("13:44" in German, "1:44 PM" in English);
 * "" when the time cannot be read.
 */
export function clockTime(iso: string, locale: string = LanguageStore.getState().lang): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  try {
    return date.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
  } catch {
    return '';
  }
}

export function toMessageEntry(message: Message, ownerId: string): MessageEntry {
  const entry: MessageEntry = {
    id: message.id,
    authorId: message.author_id,
    authorName: message.author_name,
    authorRole: message.author_id === ownerId ? 'founder' : 'member',
    time: clockTime(message.created_at),
    createdAt: message.created_at,
    body: message.body ?? '',
    ciphertext: message.ciphertext ?? null,
    pinned: message.pinned === true,
    replyToAuthor: message.reply_to_author ?? null,
    replyToBody: message.reply_to_body ?? null,
    replyCount: message.reply_count ?? 0,
    eventId: message.event_id ?? null,
    attachments: message.attachments ?? [],
    embeds: message.embeds ?? [],
  };
  if (message.edited_at) entry.edited = true;
  if (message.reply_to) entry.replyToId = message.reply_to;
  if (message.reactions) {
    entry.reactions = message.reactions.map((r) => ({ emoji: r.emoji, count: r.count, reacted: r.me === true }));
  }
  return entry;
}

export function toCurrentUser(account: Account): CurrentUser {
  return {
    id: account.id,
    name: account.display_name || account.username,
    avatarUrl: account.avatar_url ?? null,
    status: 'online',
    role: 'member',
  };
}

/** "#" and six lower-case hexadecimal digits of the low 24 bits. */
export function colourText(color: number): string {
  return '#' + (color & 0xffffff).toString(16).padStart(6, '0');
}

/** Highest position first wins; on equal positions the role the server listed first. */
function topRole(roles: readonly Role[]): Role | null {
  let best: Role | null = null;
  for (const r of roles) if (!best || r.position > best.position) best = r;
  return best;
}

/** The name colour of a member: the colour of its most senior coloured role, or null. */
export function memberRoleColor(roleIds: readonly string[], roles: readonly Role[]): string | null {
  const held = new Set(roleIds);
  const top = topRole(roles.filter((r) => held.has(r.id) && r.color != null));
  return top ? colourText(top.color as number) : null;
}

/** The member-list group of a member: its most senior hoisted role, @everyone excluded. */
export function memberHoistRole(roleIds: readonly string[], roles: readonly Role[]): HoistRole | null {
  const held = new Set(roleIds);
  const top = topRole(roles.filter((r) => held.has(r.id) && r.hoist && !r.is_everyone));
  return top ? { id: top.id, name: top.name, position: top.position } : null;
}

/** A member entry with `roleColor` and `hoistRole`, as the shell loads members with roles. */
export function withRoleExtras(entry: MemberEntry, roles: readonly Role[]): MemberEntry {
  return {
    ...entry,
    roleColor: memberRoleColor(entry.roleIds, roles),
    hoistRole: memberHoistRole(entry.roleIds, roles),
  };
}
