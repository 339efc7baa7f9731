// The RSVP card: which channel it goes to, what its embed stores and how a reader gets the event
// back out of it.
import type { ChannelGroup, Embed, GuildEvent } from '../../core';

export const RSVP_COLOR = 0x2ecf99;

/** What a card says, read back from its embed: drawn for each reader in their language and zone. */
export interface EventDetails {
  title: string;
  /** the kind as the event has it: raid, siege, event, ... */
  kind: string;
  /** the start as an ISO instant */
  startsAt: string;
  description: string;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** "2031-05-02 18:30 UTC": the start in a form every reader, and every older client, can read. */
export function utcStamp(iso: string): string {
  const d = new Date(iso);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())} UTC`;
}

/**
 * The card's embed. Clients that draw the event themselves read it back (readEventEmbed); older
 * ones show it as it is, which still reads well: kind, start in UTC, description, the poster's footer.
 */
export function rsvpEmbed(event: GuildEvent, footer: string): Embed {
  const description = '**' + event.kind.toUpperCase() + '** — ' + utcStamp(event.starts_at) + (event.description ? '\n\n' + event.description : '');
  return { title: '📅 ' + event.title, description, color: RSVP_COLOR, footer } as Embed;
}

const WHEN = /^\*\*([A-Z][A-Z0-9_-]{0,31})\*\* — (\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}) UTC(?:\n\n([\s\S]*))?$/;

/** The event a card's embed carries, or null for an embed of another shape (cards of older clients). */
export function readEventEmbed(embed: Partial<Embed> | undefined): EventDetails | null {
  const title = typeof embed?.title === 'string' ? embed.title : '';
  const description = typeof embed?.description === 'string' ? embed.description : '';
  const when = WHEN.exec(description);
  if (!title.startsWith('📅 ') || !when) return null;
  const [, kind, y, mo, d, h, mi, rest] = when;
  const start = new Date(Date.UTC(+y, +mo - 1, +d, +h, +mi));
  if (Number.isNaN(start.getTime()) || start.getUTCDate() !== +d) return null;
  return { title: title.slice(3), kind: kind.toLowerCase(), startsAt: start.toISOString(), description: rest ?? '' };
}

/** The start in the reader's language and time zone, with the zone named: "Sa., 2. Mai, 20:30 MESZ". */
export function formatStart(iso: string, locale: string, timeZone?: string): string {
  const options: Intl.DateTimeFormatOptions = { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', timeZoneName: 'short', timeZone };
  try {
    return new Intl.DateTimeFormat(locale, options).format(new Date(iso));
  } catch {
    return new Intl.DateTimeFormat(locale, { ...options, timeZone: undefined }).format(new Date(iso));
  }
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
