import { CheckCircle2 } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { createTicket, useServerStore } from '../../core';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';
import { failureText } from '../welcome/actions';

/** A member's support ticket for the active server. */
export function TicketForm({ onClose }: { onClose: () => void }) {
  const t = useT();
  const serverId = useServerStore((s) => s.activeServerId);
  const [subject, setSubject] = useState('');
  const [body, setBody] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [number, setNumber] = useState<number | null>(null);
  const blank = !subject.trim() || !body.trim();

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (busy || blank) return;
    setBusy(true);
    setError('');
    try {
      const ticket = await createTicket(serverId, subject.trim(), body.trim());
      setNumber(ticket.number);
    } catch (err) {
      setError(failureText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Modal title={t('tickets.submitTitle')} onClose={onClose} width={460}>
      {number !== null ? (
        <div className="space-y-3 text-center" data-ticket-submitted={number}>
          <CheckCircle2 size={40} className="mx-auto text-emerald" />
          <p className="font-semibold text-ink">{t('tickets.submitted', { number })}</p>
          <p className="text-sm text-mute">
            {t('tickets.submittedHintBefore')} <em className="text-ink">{t('tickets.submittedHintEmphasis')}</em>{' '}
            {t('tickets.submittedHintAfter')}
          </p>
          <NeonButton className="w-full" onClick={onClose}>
            {t('tickets.done')}
          </NeonButton>
        </div>
      ) : (
        <form className="space-y-3" onSubmit={submit}>
          <p className="text-sm text-mute">{t('tickets.intro')}</p>
          <input
            className="field"
            name="subject"
            autoFocus
            maxLength={200}
            placeholder={t('tickets.subjectPlaceholder')}
            value={subject}
            onChange={(e) => setSubject(e.target.value)}
          />
          <textarea
            className="field resize-none"
            name="body"
            rows={5}
            maxLength={4000}
            placeholder={t('tickets.bodyPlaceholder')}
            value={body}
            onChange={(e) => setBody(e.target.value)}
          />
          {error && (
            <p role="alert" className="text-sm text-danger">
              {error}
            </p>
          )}
          <NeonButton type="submit" className="w-full" disabled={busy || blank}>
            {busy ? t('tickets.submitting') : t('tickets.submit')}
          </NeonButton>
        </form>
      )}
    </Modal>
  );
}
