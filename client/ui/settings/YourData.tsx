import { Download, Trash2 } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { deleteAccount, exportMyData } from '../../core';
import { useT } from '../../core/i18n';
import { confirmDialog } from '../common/inPageDialog';
import { NeonButton } from '../common/NeonButton';
import { failureText } from './failure';
import { SecretField } from './SecretField';
import { Outcome } from './SettingsDialog';

/** Saves a blob under a file name through a temporary link, the way a browser download goes. */
function save(blob: Blob, name: string) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

/** A copy of everything the account has on this server, and deleting the account for good. */
export function YourData({ twoFactor }: { twoFactor: boolean }) {
  const t = useT();
  const [busy, setBusy] = useState<'' | 'export' | 'delete'>('');
  const [exportError, setExportError] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [deleteError, setDeleteError] = useState('');

  async function download() {
    setBusy('export');
    setExportError('');
    try {
      save(await exportMyData(), 'tarnholm-export.json');
    } catch (err) {
      setExportError(failureText(err));
    } finally {
      setBusy('');
    }
  }

  async function remove(e: FormEvent) {
    e.preventDefault();
    if (busy || !password || (twoFactor && !code.trim())) return;
    if (!(await confirmDialog(t('account.deleteConfirm'), { confirmLabel: t('account.delete') }))) return;
    setBusy('delete');
    setDeleteError('');
    try {
      await deleteAccount(password, twoFactor ? code.trim() : undefined);
      window.location.replace('/login');
    } catch (err) {
      setDeleteError(failureText(err));
      setBusy('');
    }
  }

  return (
    <div data-your-data="" className="space-y-3">
      <p className="text-sm font-semibold text-ink">{t('account.dataTitle')}</p>
      <p className="text-xs text-mute">{t('account.exportDesc')}</p>
      <NeonButton data-export="" onClick={() => void download()} disabled={busy !== ''}>
        <Download size={14} /> {busy === 'export' ? t('account.exporting') : t('account.export')}
      </NeonButton>
      <Outcome text={exportError} ok={false} />
      <form data-delete-account="" className="space-y-2" onSubmit={remove}>
        <p className="text-xs text-mute">{t('account.deleteDesc')}</p>
        <SecretField name="deletePassword" labelled placeholder={t('twofa.passwordPlaceholder')} value={password} onChange={setPassword} />
        {twoFactor && (
          <input
            name="deleteCode"
            aria-label={t('account.deleteCode')}
            placeholder={t('account.deleteCode')}
            autoComplete="one-time-code"
            value={code}
            onChange={(e) => setCode(e.target.value)}
            className="w-full rounded-lg border border-line bg-obsidian/60 px-3 py-2 text-sm text-ink"
          />
        )}
        <Outcome text={deleteError} ok={false} />
        <button
          type="submit"
          disabled={busy !== '' || !password || (twoFactor && !code.trim())}
          className="inline-flex items-center gap-1 rounded-lg border border-danger/60 bg-danger/15 px-4 py-2 text-sm font-semibold text-danger hover:bg-danger/25 disabled:cursor-not-allowed disabled:opacity-40"
        >
          <Trash2 size={14} /> {busy === 'delete' ? t('account.deleting') : t('account.delete')}
        </button>
      </form>
    </div>
  );
}
