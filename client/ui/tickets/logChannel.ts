// Which channels may hold the ticket log, and which of them every member can read: a ticket's text
// is the member's own words to staff, so a log in such a channel shows it to the whole server.
import { Permission, type ChannelEntry, type ChannelGroup, type Role } from '../../core';

export interface LogChannelChoice {
  channel: ChannelEntry;
  /** every member of the server can read it */
  everyone: boolean;
}

/**
 * The channels that can hold the log (plain text and announcement channels, not encrypted ones),
 * staff-only ones first. A channel is read by everyone when neither it nor its category is kept to
 * roles, when one of those roles is @everyone, or when @everyone may view every channel. Without
 * the role list (not loaded, or refused) nothing is called staff-only: the warning errs on the safe side.
 */
export function logChannelChoices(groups: readonly ChannelGroup[], roles: readonly Role[] | null): LogChannelChoice[] {
  const everyoneRole = roles?.find((r) => r.is_everyone);
  const seesAll = !roles || (everyoneRole !== undefined && (everyoneRole.permissions & (Permission.VIEW_CHANNELS | Permission.ADMINISTRATOR)) !== 0);
  const open = (roleIds: readonly string[]) => roleIds.length === 0 || (everyoneRole !== undefined && roleIds.includes(everyoneRole.id));
  const out: LogChannelChoice[] = [];
  for (const g of groups) {
    for (const channel of g.channels) {
      if (channel.kind === 'voice' || channel.e2ee) continue;
      out.push({ channel, everyone: seesAll || (open(channel.roleIds) && open(g.roleIds)) });
    }
  }
  return [...out.filter((c) => !c.everyone), ...out.filter((c) => c.everyone)];
}

/** The channel the picker starts on: the one set, else the first staff-only one, else none. */
export function startingLogChannel(current: string, choices: readonly LogChannelChoice[]): string {
  if (current) return current;
  return choices.find((c) => !c.everyone)?.channel.id ?? '';
}

/** The name of a log channel made for staff. */
export const STAFF_LOG_CHANNEL = 'ticket-log';

/** The roles that handle tickets (they may manage messages), not @everyone. */
export function staffRoles(roles: readonly Role[]): Role[] {
  return roles.filter((r) => !r.is_everyone && (r.permissions & (Permission.MANAGE_MESSAGES | Permission.ADMINISTRATOR)) !== 0);
}
