import { Calendar, Castle, Swords, type LucideIcon } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { createEvent, gateway, hasPermission, Permission, useChannelStore, useServerStore, type GuildEvent } from '../../core';
import { translate, useT, type MessageKey } from '../../core/i18n';
import { alertDialog } from '../common/inPageDialog';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';
import { failureText } from '../welcome/actions';
import { cardChannel, rsvpEmbed } from './rsvp';

const KINDS: { kind: string; label: MessageKey; icon: LucideIcon }[] = [
  { kind: 'raid', label: 'createEvent.kindRaid', icon: Swords },
  { kind: 'siege', label: 'createEvent.kindSiege', icon: Castle },
  { kind: 'event', label: 'createEvent.kindEvent', icon: Calendar },
];

/**
 * Posts the event's RSVP card into the channel the rules pick; the event exists either way. A
 * poster reading another channel is told where the card went, with a way there.
 */
export function postEventCard(event: GuildEvent): void {
  const perms = useServerStore.getState().perms;
  const channels = useChannelStore.getState();
  const target = cardChannel(channels.groups, channels.activeChannelId, hasPermission(perms, Permission.POST_ANNOUNCEMENTS));
  if (!target) {
    void alertDialog(translate('event.noChannel'));
    return;
  }
  gateway().sendMessage(target, '', null, null, null, [], [rsvpEmbed(event, translate('event.footer'))], event.id);
  if (target === channels.activeChannelId) return;
  const name = channels.groups.flatMap((g) => g.channels).find((c) => c.id === target)?.name ?? '';
  void alertDialog(translate('event.postedIn', { channel: name }), {
    action: { label: translate('event.openChannel', { channel: name }), run: () => useChannelStore.getState().setActiveChannel(target) },
  });
}

/** Staff schedule a raid, siege or other event; its RSVP card is posted for sign-ups. */
export function ScheduleDialog({ serverId, onClose }: { serverId: string; onClose: () => void }) {
  const t = useT();
  const [kind, setKind] = useState('raid');
  const [title, setTitle] = useState('');
  const [description, setDescription] = useState('');
  const [when, setWhen] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // A local date and time the browser could not read gives no instant.
  const startsAt = when && !Number.isNaN(new Date(when).getTime()) ? new Date(when).toISOString() : '';

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (busy || !title.trim() || !startsAt) return;
    setBusy(true);
    setError('');
    try {
      const event = await createEvent(serverId, title.trim(), startsAt, kind, description);
      postEventCard(event);
      onClose();
    } catch (err) {
      setError(failureText(err));
      setBusy(false);
    }
  }

  return (
    <Modal title={t('createEvent.title')} onClose={onClose}>
      <form className="space-y-3" onSubmit={submit} data-dialog="schedule-event">
        <div className="grid grid-cols-3 gap-2">
          {KINDS.map(({ kind: k, label, icon: Icon }) => (
            <button
              key={k}
              type="button"
              data-kind={k}
              aria-pressed={kind === k}
              className={
                'flex flex-col items-center gap-1 rounded-lg border px-2 py-2 text-xs font-semibold ' +
                (kind === k ? 'border-emerald/60 bg-emerald/15 text-emerald' : 'border-line text-mute hover:text-ink')
              }
              onClick={() => setKind(k)}
            >
              <Icon size={18} />
              {t(label)}
            </button>
          ))}
        </div>
        <input
          className="field"
          name="title"
          autoFocus
          maxLength={200}
          placeholder={t('createEvent.titlePlaceholder')}
          value={title}
          onChange={(e) => setTitle(e.target.value)}
        />
        <textarea
          className="field resize-none"
          name="description"
          rows={3}
          maxLength={1000}
          placeholder={t('createEvent.descriptionPlaceholder')}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
        />
        <input className="field" type="datetime-local" name="startsAt" value={when} onChange={(e) => setWhen(e.target.value)} />
        <p className="text-xs text-mute">{t('createEvent.rsvpHint')}</p>
        {error && (
          <p role="alert" className="text-sm text-danger">
            {error}
          </p>
        )}
        <NeonButton type="submit" className="w-full" disabled={busy || !title.trim() || !startsAt}>
          {busy ? t('createEvent.scheduling') : t('createEvent.schedule')}
        </NeonButton>
      </form>
    </Modal>
  );
}
