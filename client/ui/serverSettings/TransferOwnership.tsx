import { useEffect, useState, type FormEvent } from 'react';
import { listMembers, transferServer, useMemberStore, type Member } from '../../core';
import { useT } from '../../core/i18n';
import { confirmDialog } from '../common/inPageDialog';
import { failureText } from '../settings/failure';
import { SecretField } from '../settings/SecretField';

/** The owner hands the server to another member (confirmed with the password, and a code where two-factor is on). */
export function TransferOwnership({ serverId, onDone }: { serverId: string; onDone: () => void }) {
  const t = useT();
  const myId = useMemberStore((s) => s.me?.id ?? '');
  const [members, setMembers] = useState<Member[]>([]);
  const [to, setTo] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    listMembers(serverId)
      .then((m) => live && setMembers(m.filter((x) => x.user_id !== myId)))
      .catch(() => live && setMembers([]));
    return () => {
      live = false;
    };
  }, [serverId, myId]);

  async function submit(e: FormEvent) {
    e.preventDefault();
    const heir = members.find((m) => m.user_id === to);
    if (busy || !heir || !password) return;
    const name = heir.nickname || heir.display_name;
    if (!(await confirmDialog(t('serverSettings.transferConfirm', { name }), { confirmLabel: t('serverSettings.transfer') }))) return;
    setBusy(true);
    setError('');
    try {
      await transferServer(serverId, to, password, code.trim() || undefined);
      onDone();
    } catch (err) {
      setError(failureText(err));
      setBusy(false);
    }
  }

  return (
    <form data-form="transfer-server" className="space-y-2" onSubmit={submit}>
      <p className="text-xs text-mute">{t('serverSettings.transferHint')}</p>
      <select className="field" name="transferTo" aria-label={t('serverSettings.transferTo')} value={to} onChange={(e) => setTo(e.target.value)}>
        <option value="">{t('serverSettings.transferTo')}</option>
        {members.map((m) => (
          <option key={m.user_id} value={m.user_id}>
            {(m.nickname || m.display_name) + ' (@' + m.username + ')'}
          </option>
        ))}
      </select>
      <SecretField name="transferPassword" labelled placeholder={t('twofa.passwordPlaceholder')} value={password} onChange={setPassword} />
      <input
        className="field"
        name="transferCode"
        autoComplete="one-time-code"
        aria-label={t('serverSettings.transferCode')}
        placeholder={t('serverSettings.transferCode')}
        value={code}
        onChange={(e) => setCode(e.target.value)}
      />
      {error && (
        <p role="alert" className="text-sm text-danger">
          {error}
        </p>
      )}
      <button
        type="submit"
        data-action="transfer-server"
        disabled={busy || !to || !password}
        className="rounded-lg border border-danger/60 px-3 py-1.5 text-sm font-semibold text-danger hover:bg-danger/10 disabled:cursor-not-allowed disabled:opacity-40"
      >
        {busy ? t('serverSettings.transferring') : t('serverSettings.transfer')}
      </button>
    </form>
  );
}
