import { Plus, Shield, Swords, type LucideIcon } from 'lucide-react';
import { useEffect, useState } from 'react';
import { listEventSignups, signUpForEvent, useEventSignupStore, type EventSignup, type RoleSlot, type SignupStatus } from '../../core';
import { useLanguage, useT, type MessageKey } from '../../core/i18n';
import { renderInlineMarkdown, renderMarkdown } from '../message/markdown';
import { formatStart, type EventDetails } from './rsvp';

export const SLOTS: { slot: RoleSlot; label: MessageKey; icon: LucideIcon }[] = [
  { slot: 'tank', label: 'event.slotTank', icon: Shield },
  { slot: 'healer', label: 'event.slotHeal', icon: Plus },
  { slot: 'dps', label: 'event.slotDps', icon: Swords },
];

export interface SignupSummary {
  going: EventSignup[];
  maybe: EventSignup[];
  bySlot: Record<RoleSlot, EventSignup[]>;
  /** going without a slot */
  unslotted: EventSignup[];
}

/** Going and maybe answers sorted into slots; "no" answers count nowhere. */
export function summarise(list: readonly EventSignup[]): SignupSummary {
  const going = list.filter((s) => s.status === 'yes');
  const bySlot: Record<RoleSlot, EventSignup[]> = { tank: [], healer: [], dps: [] };
  const unslotted: EventSignup[] = [];
  for (const s of going) {
    if (s.role_slot && s.role_slot in bySlot) bySlot[s.role_slot].push(s);
    else unslotted.push(s);
  }
  return { going, maybe: list.filter((s) => s.status === 'maybe'), bySlot, unslotted };
}

const names = (list: EventSignup[]) => list.map((s) => s.display_name).join(', ');

const KIND_LABELS: Record<string, MessageKey> = { raid: 'createEvent.kindRaid', siege: 'createEvent.kindSiege', event: 'createEvent.kindEvent' };
const NO_EMOJI: Readonly<Record<string, string>> = {};

/** The event as this reader sees it: their language, their clock and time zone (named), markdown drawn. */
function EventHeader({ details }: { details: EventDetails }) {
  const t = useT();
  const [lang] = useLanguage();
  return (
    <div data-embed="" data-event-details="" data-event-start={details.startsAt} className="mb-2 space-y-1 border-l-4 border-emerald/60 pl-2.5">
      <div data-embed-title="" className="font-semibold text-ink">
        {'📅 '}
        {renderInlineMarkdown(details.title, NO_EMOJI)}
      </div>
      <div data-event-when="" className="text-sm text-ink/90">
        <span className="font-semibold uppercase tracking-wide text-emerald">{t(KIND_LABELS[details.kind] ?? 'createEvent.kindEvent')}</span>
        {' — '}
        <time dateTime={details.startsAt}>{formatStart(details.startsAt, lang)}</time>
      </div>
      {details.description && (
        <div data-embed-description="" className="break-words text-sm text-ink/90">
          {renderMarkdown(details.description, NO_EMOJI)}
        </div>
      )}
      <div className="text-xs text-mute">{t('event.footer')}</div>
    </div>
  );
}

/** The card under an event's message: its details when the message carries them, and the sign-ups. */
export function EventCard({ eventId, details = null }: { eventId: string; details?: EventDetails | null }) {
  const t = useT();
  const changed = useEventSignupStore((s) => s.changed[eventId] ?? 0);
  const [list, setList] = useState<EventSignup[]>([]);
  const [sending, setSending] = useState(false);
  const [reads, setReads] = useState(0);

  useEffect(() => {
    let cancelled = false;
    // Several notices may come at once (one per channel read): one read serves them all.
    const timer = setTimeout(() => {
      listEventSignups(eventId)
        .then((l) => !cancelled && setList(l))
        .catch(() => {});
    }, changed === 0 && reads === 0 ? 0 : 100);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [eventId, changed, reads]);

  async function answer(status: SignupStatus, slot: RoleSlot | null) {
    setSending(true);
    try {
      await signUpForEvent(eventId, status, slot);
      setReads((n) => n + 1);
    } catch {
      /* the card stays as it was */
    } finally {
      setSending(false);
    }
  }

  const sum = summarise(list);
  const pill =
    'inline-flex items-center gap-1 rounded-md border border-line bg-obsidian/50 px-2 py-1 text-xs font-semibold text-ink hover:border-emerald/50 disabled:cursor-not-allowed disabled:opacity-40';
  return (
    <div data-event-card={eventId} className="max-w-md rounded-lg border border-emerald/25 bg-card/70 p-2.5">
      {details && <EventHeader details={details} />}
      <div className="flex flex-wrap gap-1.5">
        {SLOTS.map(({ slot, label, icon: Icon }) => (
          <button key={slot} type="button" data-signup={slot} className={pill} disabled={sending} onClick={() => void answer('yes', slot)}>
            <Icon size={13} />
            {t(label)}
            <span className="font-stat text-mute">{sum.bySlot[slot].length}</span>
          </button>
        ))}
        <button type="button" data-signup="maybe" className={pill} disabled={sending} onClick={() => void answer('maybe', null)}>
          {t('event.maybe')}
          <span className="font-stat text-mute">{sum.maybe.length}</span>
        </button>
        <button type="button" data-signup="out" className={pill + ' text-mute'} disabled={sending} onClick={() => void answer('no', null)}>
          {t('event.out')}
        </button>
      </div>
      {list.length > 0 && (
        <div className="mt-2 space-y-0.5 text-xs" data-signup-summary="">
          <p className="font-semibold text-ink">
            {t('event.goingCount', { count: sum.going.length })}
            {sum.maybe.length > 0 && ' · ' + t('event.maybeCount', { count: sum.maybe.length })}
          </p>
          {SLOTS.filter(({ slot }) => sum.bySlot[slot].length > 0).map(({ slot, label }) => (
            <p key={slot} data-slot-line={slot} className="text-ink/90">
              <span className="font-semibold">{t(label) + ' (' + sum.bySlot[slot].length + ')'}</span> {names(sum.bySlot[slot])}
            </p>
          ))}
          {sum.unslotted.length > 0 && (
            <p data-slot-line="yes" className="text-ink/90">
              <span className="font-semibold">{t('event.yes') + ' (' + sum.unslotted.length + ')'}</span> {names(sum.unslotted)}
            </p>
          )}
          {sum.maybe.length > 0 && (
            <p data-slot-line="maybe" className="text-mute">
              <span className="font-semibold">{t('event.maybe') + ' (' + sum.maybe.length + ')'}</span> {names(sum.maybe)}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
