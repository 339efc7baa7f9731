import { Loader2 } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { TICKET_PAGE, claimTicket, closeTicket, listTickets, useServerStore, type Ticket, type TicketStatus } from '../../core';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { openWith } from '../conversations/ConversationPanel';

const BADGES: Record<TicketStatus, { label: 'tickets.statusOpen' | 'tickets.statusClaimed' | 'tickets.statusClosed'; className: string }> = {
  open: { label: 'tickets.statusOpen', className: 'border-gold/50 bg-gold/10 text-gold' },
  claimed: { label: 'tickets.statusClaimed', className: 'border-emerald/50 bg-emerald/10 text-emerald' },
  closed: { label: 'tickets.statusClosed', className: 'border-line bg-white/5 text-mute' },
};

const smallButton =
  'rounded-md border px-2.5 py-1 text-xs font-semibold disabled:cursor-not-allowed disabled:opacity-40 ';

/** Staff's view of the server's tickets: claim one and talk to its member, or close it with the fix. */
export function TicketQueue({ onClose }: { onClose: () => void }) {
  const t = useT();
  const serverId = useServerStore((s) => s.activeServerId);
  const [tickets, setTickets] = useState<Ticket[] | null>(null);
  // The last page read was full, so older tickets may follow.
  const [more, setMore] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [olderFailed, setOlderFailed] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [closing, setClosing] = useState<string | null>(null);
  const [resolution, setResolution] = useState('');

  // Reads the newest tickets again, at least as many as were shown, so a claim or close far down
  // the list does not lose the reader's place. A failed first page reads as an empty queue.
  const read = useCallback(
    async (shown = 0) => {
      const out: Ticket[] = [];
      let full = true;
      try {
        do {
          const page = await listTickets(serverId, { limit: TICKET_PAGE, before: out.at(-1)?.id });
          out.push(...page);
          full = page.length === TICKET_PAGE;
        } while (full && out.length < shown);
      } catch {
        full = out.length > 0;
      }
      setTickets(out);
      setMore(full);
      setOlderFailed(false);
    },
    [serverId],
  );
  useEffect(() => {
    void read();
  }, [read]);

  async function loadOlder() {
    const last = tickets?.at(-1);
    if (!last) return;
    setLoadingOlder(true);
    setOlderFailed(false);
    try {
      const page = await listTickets(serverId, { limit: TICKET_PAGE, before: last.id });
      setTickets((now) => [...(now ?? []), ...page.filter((p) => !now?.some((n) => n.id === p.id))]);
      setMore(page.length === TICKET_PAGE);
    } catch {
      setOlderFailed(true);
    } finally {
      setLoadingOlder(false);
    }
  }

  async function claim(t: Ticket) {
    setBusy(t.id);
    try {
      await claimTicket(t.id);
      openWith(t.opener_id);
      onClose();
    } catch {
      await read(tickets?.length ?? 0);
    } finally {
      setBusy(null);
    }
  }

  async function close(t: Ticket) {
    const text = resolution.trim();
    if (!text) return;
    setBusy(t.id);
    try {
      await closeTicket(t.id, text);
      setClosing(null);
      await read(tickets?.length ?? 0);
    } catch {
      /* the form stays as it is */
    } finally {
      setBusy(null);
    }
  }

  return (
    <Modal title={t('tickets.queueTitle')} onClose={onClose} width={560}>
      {tickets === null ? (
        <p className="flex items-center text-sm text-mute">
          <Loader2 size={14} className="animate-spin" /> {t('common.loading')}
        </p>
      ) : tickets.length === 0 ? (
        <p className="text-sm text-mute">{t('tickets.empty')}</p>
      ) : (
        <ul className="space-y-2">
          {tickets.map((ticket) => (
            <li key={ticket.id} data-ticket={ticket.number} data-status={ticket.status} className="rounded-xl border border-line bg-obsidian/40 p-3">
              <div className="flex items-center gap-2">
                <span className="font-stat text-sm text-mute">{'#' + ticket.number}</span>
                <span className="min-w-0 flex-1 truncate font-semibold text-ink">{ticket.subject}</span>
                <span data-badge="" className={'rounded-full border px-2 py-0.5 text-[11px] font-semibold ' + BADGES[ticket.status].className}>
                  {t(BADGES[ticket.status].label)}
                </span>
              </div>
              <p className="mt-1 whitespace-pre-wrap break-words text-sm text-ink/90">{ticket.body}</p>
              <p className="mt-1 text-xs text-mute">
                {t('tickets.from', { name: ticket.opener_name })}
                {ticket.claimed_by_name && ticket.status !== 'open' ? ' · ' + t('tickets.handledBy', { name: ticket.claimed_by_name }) : ''}
              </p>
              {ticket.status === 'closed' && ticket.resolution && (
                <p className="mt-1 text-sm text-emerald">
                  ✓ {t('tickets.resolution')} <span className="text-ink">{ticket.resolution}</span>
                </p>
              )}
              {ticket.status !== 'closed' && (
                <div className="mt-2 flex flex-wrap gap-2">
                  {ticket.status === 'open' ? (
                    <button
                      type="button"
                      className={smallButton + 'border-emerald/50 bg-emerald/10 text-emerald hover:bg-emerald/20'}
                      disabled={busy === ticket.id}
                      onClick={() => void claim(ticket)}
                    >
                      {busy === ticket.id ? t('tickets.claiming') : t('tickets.claim')}
                    </button>
                  ) : (
                    <button
                      type="button"
                      className={smallButton + 'border-emerald/50 bg-emerald/10 text-emerald hover:bg-emerald/20'}
                      onClick={() => {
                        openWith(ticket.opener_id);
                        onClose();
                      }}
                    >
                      {t('tickets.openDm')}
                    </button>
                  )}
                  <button
                    type="button"
                    className={smallButton + 'border-line text-ink hover:bg-white/5'}
                    onClick={() => {
                      setClosing(ticket.id);
                      setResolution('');
                    }}
                  >
                    {t('tickets.closeOpen')}
                  </button>
                </div>
              )}
              {closing === ticket.id && ticket.status !== 'closed' && (
                <div className="mt-2 space-y-2">
                  <textarea
                    className="field resize-none"
                    name="resolution"
                    rows={3}
                    maxLength={4000}
                    autoFocus
                    placeholder={t('tickets.resolutionPlaceholder')}
                    value={resolution}
                    onChange={(e) => setResolution(e.target.value)}
                  />
                  <div className="flex gap-2">
                    <button
                      type="button"
                      className={smallButton + 'border-emerald/50 bg-emerald/10 text-emerald hover:bg-emerald/20'}
                      disabled={busy === ticket.id || !resolution.trim()}
                      onClick={() => void close(ticket)}
                    >
                      {busy === ticket.id ? t('tickets.closing') : t('tickets.postFix')}
                    </button>
                    <button type="button" className={smallButton + 'border-line text-mute hover:text-ink'} onClick={() => setClosing(null)}>
                      {t('common.cancel')}
                    </button>
                  </div>
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
      {tickets !== null && tickets.length > 0 && (more || olderFailed) && (
        <div className="mt-3 flex flex-col items-center gap-1">
          {olderFailed && <p className="text-sm text-danger" role="alert">{t('tickets.loadOlderFailed')}</p>}
          <button
            type="button"
            className={smallButton + 'border-line text-ink hover:bg-white/5'}
            disabled={loadingOlder}
            onClick={() => void loadOlder()}
          >
            {loadingOlder ? t('common.loading') : t('tickets.loadOlder')}
          </button>
        </div>
      )}
    </Modal>
  );
}
