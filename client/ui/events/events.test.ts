import { describe, expect, it } from 'vitest';
import type { ChannelGroup, EventSignup } from '../../core';
import { summarise } from './EventCard';
import { cardChannel, formatStart, readEventEmbed, rsvpEmbed, RSVP_COLOR } from './rsvp';

const ch = (id: string, kind: 'text' | 'announcement' | 'voice', e2ee = false) => ({ id, name: id, kind, e2ee, position: 0, categoryId: null, roleIds: [] });
const groups = (...channels: ReturnType<typeof ch>[]): ChannelGroup[] => [{ id: '_uncat', label: 'Channels', channels } as unknown as ChannelGroup];

describe('where the RSVP card goes', () => {
  const cases: [string, ChannelGroup[], string, boolean, string | null][] = [
    ['announcer: first announcement channel', groups(ch('t', 'text'), ch('a1', 'announcement'), ch('a2', 'announcement')), 't', true, 'a1'],
    ['no right to announce: the channel being read', groups(ch('a1', 'announcement'), ch('t', 'text')), 't', false, 't'],
    ['announcer without announcement channel: the channel being read', groups(ch('t1', 'text'), ch('t2', 'text')), 't2', true, 't2'],
    ['from an encrypted channel: the first plain text channel', groups(ch('s', 'text', true), ch('v', 'voice'), ch('t', 'text')), 's', false, 't'],
    ['an encrypted announcement channel is no candidate', groups(ch('a', 'announcement', true), ch('t', 'text')), 'x', true, 't'],
    ['nothing but voice and encrypted: none', groups(ch('v', 'voice'), ch('s', 'text', true)), 'v', true, null],
  ];
  it.each(cases)('%s', (_, g, active, announce, want) => expect(cardChannel(g, active, announce)).toBe(want));
});

describe('the RSVP embed', () => {
  const raid = { id: '1', title: 'Raid **night**', kind: 'raid', starts_at: '2031-05-02T18:30:00.000Z', description: 'Bring _potions_' };

  it('stores the kind, the start in UTC with its zone, the description and the footer, and no font or size', () => {
    const e = rsvpEmbed(raid, 'Tarnholm Events · RSVP below');
    expect(e.title).toBe('📅 Raid **night**');
    expect(e.description).toBe('**RAID** — 2031-05-02 18:30 UTC\n\nBring _potions_');
    expect(e.color).toBe(RSVP_COLOR);
    expect(e.footer).toBe('Tarnholm Events · RSVP below');
    expect(Object.keys(e).sort()).toEqual(['color', 'description', 'footer', 'title']);
    expect(rsvpEmbed({ ...raid, description: null }, 'f').description).toBe('**RAID** — 2031-05-02 18:30 UTC');
  });

  it('reads the event back out of its embed', () => {
    expect(readEventEmbed(rsvpEmbed(raid, 'f'))).toEqual({ title: 'Raid **night**', kind: 'raid', startsAt: '2031-05-02T18:30:00.000Z', description: 'Bring _potions_' });
    const twoParagraphs = rsvpEmbed({ ...raid, kind: 'siege', description: 'one\n\ntwo' }, 'f');
    expect(readEventEmbed(twoParagraphs)).toMatchObject({ kind: 'siege', description: 'one\n\ntwo' });
  });

  it.each([
    ['a card of an older client (the poster\'s local time)', { title: '📅 Raid', description: '**RAID** — Sat, May 2, 8:30 PM' }],
    ['no calendar mark', { title: 'Raid', description: '**RAID** — 2031-05-02 18:30 UTC' }],
    ['a day that does not exist', { title: '📅 Raid', description: '**RAID** — 2031-02-31 18:30 UTC' }],
    ['an embed someone built by hand', { title: '📅 x', description: 'just text' }],
    ['no embed at all', undefined],
  ])('leaves %s to the plain embed', (_, embed) => expect(readEventEmbed(embed)).toBeNull());

  it.each([
    ['de', 'Europe/Berlin', /20:30/, /AM|PM/],
    ['en', 'America/New_York', /2:30\sPM/, /20:30/],
    ['ko', 'Asia/Seoul', /3:30|03:30/, /20:30/],
  ])('shows the start in %s and %s with the zone named', (lang, zone, has, hasNot) => {
    const text = formatStart('2031-05-02T18:30:00.000Z', lang, zone);
    expect(text).toMatch(has);
    expect(text).not.toMatch(hasNot);
    expect(text).toMatch(/GMT|MESZ|EDT|KST|UTC|[+-]\d/);
  });
});

describe('sign-up summary', () => {
  const s = (display_name: string, status: EventSignup['status'], role_slot: EventSignup['role_slot'] = null): EventSignup => ({ display_name, status, role_slot });
  it('sorts going answers into slots, keeps maybe apart and counts no answer of "no"', () => {
    const sum = summarise([s('h1', 'yes', 'healer'), s('t1', 'yes', 'tank'), s('h2', 'yes', 'healer'), s('m', 'maybe'), s('out', 'no', 'dps'), s('any', 'yes')]);
    expect(sum.going.map((x) => x.display_name)).toEqual(['h1', 't1', 'h2', 'any']);
    expect(sum.bySlot.tank.map((x) => x.display_name)).toEqual(['t1']);
    expect(sum.bySlot.healer.map((x) => x.display_name)).toEqual(['h1', 'h2']);
    expect(sum.bySlot.dps).toEqual([]);
    expect(sum.unslotted.map((x) => x.display_name)).toEqual(['any']);
    expect(sum.maybe.map((x) => x.display_name)).toEqual(['m']);
  });
});
