// The RSVP card: which channel it goes to and what its embed says.
import type { ChannelGroup, Embed, GuildEvent } from '../../core';

export const RSVP_COLOR = 0x2ecf99;

/** The start as the reader's locale writes it: weekday, month, day, hour and minutes. */
export function formatStart(iso: string, locale?: string): string {
  return new Date(iso).toLocaleString(locale, { weekday: 'short', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

/** The card's embed; it carries no font or size, so it draws in the default face and size. */
export function rsvpEmbed(event: GuildEvent, footer: string, locale?: string): Embed {
  const description =
    '**' + event.kind.toUpperCase() + '** — ' + formatStart(event.starts_at, locale) + (event.description ? '\n\n' + event.description : '');
  return { title: '📅 ' + event.title, description, color: RSVP_COLOR, footer } as Embed;
}

/**
 * Where the card goes: the first announcement channel for those who may post announcements,
 * else the channel being read, else the first one; only plain text and announcement channels.
 */
export function cardChannel(groups: readonly ChannelGroup[], activeChannelId: string, canAnnounce: boolean): string | null {
  const candidates = groups.flatMap((g) => g.channels).filter((c) => (c.kind === 'text' || c.kind === 'announcement') && !c.e2ee);
  if (canAnnounce) {
    const announcement = candidates.find((c) => c.kind === 'announcement');
    if (announcement) return announcement.id;
  }
  if (candidates.some((c) => c.id === activeChannelId)) return activeChannelId;
  return candidates[0]?.id ?? null;
}
