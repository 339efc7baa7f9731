import { useState } from 'react';
import { updateServer, useChannelStore, useServerStore } from '../../core';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';
import { reloadServers } from '../shell/operations';
import { failureText } from '../welcome/actions';

/**
 * The server's ticket log channel: tickets are offered while one is set, and each ticket step is
 * posted there. Only plain text and announcement channels can hold it.
 */
export function TicketLogField() {
  const t = useT();
  const server = useServerStore((s) => s.servers.find((x) => x.active));
  const groups = useChannelStore((s) => s.groups);
  const current = server?.ticketLogChannelId ?? '';
  const [choice, setChoice] = useState<string | null>(null);
  const [state, setState] = useState<{ busy: boolean; error: string; saved: boolean }>({ busy: false, error: '', saved: false });
  if (!server) return null;
  const value = choice ?? current;
  const channels = groups.flatMap((g) => g.channels).filter((c) => c.kind !== 'voice' && !c.e2ee);

  async function save() {
    if (!server) return;
    setState({ busy: true, error: '', saved: false });
    try {
      await updateServer(server.id, { ticket_log_channel_id: value || null });
      await reloadServers();
      setChoice(null);
      setState({ busy: false, error: '', saved: true });
    } catch (e) {
      setState({ busy: false, error: failureText(e), saved: false });
    }
  }

  return (
    <div className="space-y-2" data-field="ticket-log">
      <label className="block text-sm text-mute">
        {t('serverSettings.ticketLogLabel')}
        <select className="field mt-1" name="ticketLog" value={value} onChange={(e) => setChoice(e.target.value)}>
          <option value="">{t('serverSettings.ticketLogNone')}</option>
          {channels.map((c) => (
            <option key={c.id} value={c.id}>
              {'#' + c.name}
            </option>
          ))}
        </select>
      </label>
      <p className="text-xs text-mute">{t('serverSettings.ticketLogHint')}</p>
      {state.error && (
        <p role="alert" className="text-sm text-danger">
          {state.error}
        </p>
      )}
      <div className="flex items-center gap-3">
        <NeonButton disabled={state.busy || value === current} onClick={() => void save()}>
          {state.busy ? t('serverSettings.saving') : t('serverSettings.save')}
        </NeonButton>
        {state.saved && value === current && <span className="text-sm text-emerald">{t('serverSettings.saved')}</span>}
      </div>
    </div>
  );
}

/** The field on its own, from the server menu. */
export function TicketLogDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  return (
    <Modal title={t('serverSettings.ticketLogLabel')} onClose={onClose}>
      <TicketLogField />
    </Modal>
  );
}
