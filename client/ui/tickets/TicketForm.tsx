import { CheckCircle2 } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { createTicket, useServerStore } from '../../core';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';
import { failureText } from '../welcome/actions';

/** A member's support ticket for the active server. */
export function TicketForm({ onClose }: { onClose: () => void }) {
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
    <Modal title="Submit a support ticket" onClose={onClose} width={460}>
      {number !== null ? (
        <div className="space-y-3 text-center" data-ticket-submitted={number}>
          <CheckCircle2 size={40} className="mx-auto text-emerald" />
          <p className="font-semibold text-ink">{'Ticket #' + number + ' submitted'}</p>
          <p className="text-sm text-mute">
            A member of the support team will pick it up and <em className="text-ink">message you directly</em> to help. Keep an
            eye on your DMs (the chat-bubble button).
          </p>
          <NeonButton className="w-full" onClick={onClose}>
            Done
          </NeonButton>
        </div>
      ) : (
        <form className="space-y-3" onSubmit={submit}>
          <p className="text-sm text-mute">Tell us what's going on. A staffer will reach out in a private DM to work it out with you.</p>
          <input
            className="field"
            name="subject"
            autoFocus
            maxLength={200}
            placeholder="Short summary (e.g. Voice won't connect on desktop)"
            value={subject}
            onChange={(e) => setSubject(e.target.value)}
          />
          <textarea
            className="field resize-none"
            name="body"
            rows={5}
            maxLength={4000}
            placeholder="Describe your issue — what you were doing, your platform (web / desktop / Android), and any error message."
            value={body}
            onChange={(e) => setBody(e.target.value)}
          />
          {error && (
            <p role="alert" className="text-sm text-danger">
              {error}
            </p>
          )}
          <NeonButton type="submit" className="w-full" disabled={busy || blank}>
            {busy ? 'Submitting…' : 'Submit ticket'}
          </NeonButton>
        </form>
      )}
    </Modal>
  );
}
