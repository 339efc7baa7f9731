import { TriangleAlert } from 'lucide-react';
import { useEffect, useState } from 'react';
import {
  Permission,
  createChannel,
  deleteChannel,
  listRoles,
  updateChannel,
  updateServer,
  useChannelStore,
  useServerStore,
  type Role,
} from '../../core';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';
import { reloadChannelTree, reloadServers } from '../shell/operations';
import { failureText } from '../welcome/actions';
import { STAFF_LOG_CHANNEL, logChannelChoices, staffRoles, startingLogChannel } from './logChannel';

/**
 * The server's ticket log channel: tickets are offered while one is set, and each ticket step is
 * posted there. Only plain text and announcement channels can hold it; a channel every member reads
 * is marked and warned about, and with none set the picker starts on a staff-only one.
 */
export function TicketLogField() {
  const t = useT();
  const server = useServerStore((s) => s.servers.find((x) => x.active));
  const groups = useChannelStore((s) => s.groups);
  const current = server?.ticketLogChannelId ?? '';
  const [choice, setChoice] = useState<string | null>(null);
  const [state, setState] = useState<{ busy: boolean; error: string; saved: boolean }>({ busy: false, error: '', saved: false });
  const [roles, setRoles] = useState<Role[] | null>(null);
  const serverId = server?.id ?? '';
  useEffect(() => {
    let live = true;
    setRoles(null);
    if (serverId) listRoles(serverId).then((r) => live && setRoles(r), () => {});
    return () => {
      live = false;
    };
  }, [serverId]);
  if (!server) return null;
  const choices = logChannelChoices(groups, roles);
  const value = choice ?? startingLogChannel(current, choices);
  const picked = choices.find((c) => c.channel.id === value);
  // With no channel only staff can read, one can be made: visible to the roles that handle tickets.
  const staff = roles ? staffRoles(roles) : [];
  const canCreate = roles !== null && staff.length > 0 && !choices.some((c) => !c.everyone);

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

  async function createStaffLog() {
    if (!server) return;
    setState({ busy: true, error: '', saved: false });
    try {
      const made = await createChannel(server.id, { name: STAFF_LOG_CHANNEL, kind: 'text', category_id: null });
      try {
        await updateChannel(made.id, { role_ids: staff.map((r) => r.id) });
      } catch (e) {
        // A log channel left readable by everyone is worse than none.
        await deleteChannel(made.id).catch(() => {});
        throw e;
      }
      await updateServer(server.id, { ticket_log_channel_id: made.id });
      await Promise.all([reloadServers(), reloadChannelTree(server.id)]);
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
          {choices.map(({ channel, everyone }) => (
            <option key={channel.id} value={channel.id} data-everyone={everyone ? 'true' : 'false'}>
              {t(everyone ? 'serverSettings.ticketLogEveryone' : 'serverSettings.ticketLogStaff', { channel: channel.name })}
            </option>
          ))}
        </select>
      </label>
      <p className="text-xs text-mute">{t('serverSettings.ticketLogHint')}</p>
      {picked?.everyone && (
        <p data-warning="ticket-log-public" role="alert" className="flex items-start gap-2 rounded-lg border border-gold/40 bg-gold/10 px-3 py-2 text-sm text-gold">
          <TriangleAlert size={16} className="mt-0.5 shrink-0" />
          {t('serverSettings.ticketLogPublicWarning', { channel: picked.channel.name })}
        </p>
      )}
      {state.error && (
        <p role="alert" className="text-sm text-danger">
          {state.error}
        </p>
      )}
      {canCreate && (
        <button
          type="button"
          data-action="create-staff-log"
          disabled={state.busy}
          className="text-sm text-cyber hover:underline disabled:opacity-40"
          onClick={() => void createStaffLog()}
        >
          {t('serverSettings.ticketLogCreate', { channel: STAFF_LOG_CHANNEL })}
        </button>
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

/** The field as a tab of the server settings. */
export function TicketsTab() {
  return <TicketLogField />;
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
