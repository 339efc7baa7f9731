import { useState, type FormEvent } from 'react';
import { useT } from '../../core/i18n';
import { currentKeyManager } from '../../e2ee';
import { NeonButton } from '../common/NeonButton';
import { failureText } from './failure';
import { Hint, Outcome } from './SettingsDialog';
import { SecretField } from './SecretField';

export const MIN_PASSPHRASE = 8;

/** The backup form's checks, in order; null when the backup may go ahead. */
export function backupProblem(
  hasManager: boolean,
  passphrase: string,
  confirmation: string,
): 'settings.engineNotReady' | 'settings.minChars' | 'settings.passphrasesMismatch' | null {
  if (!hasManager) return 'settings.engineNotReady';
  if (passphrase.length < MIN_PASSPHRASE) return 'settings.minChars';
  if (passphrase !== confirmation) return 'settings.passphrasesMismatch';
  return null;
}

export function EncryptionTab() {
  const t = useT();
  const [pass, setPass] = useState('');
  const [confirm, setConfirm] = useState('');
  const [restorePass, setRestorePass] = useState('');
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState({ text: '', ok: true });

  async function run(work: () => Promise<string>) {
    setBusy(true);
    setOutcome({ text: '', ok: true });
    try {
      setOutcome({ text: await work(), ok: true });
    } catch (e) {
      setOutcome({ text: failureText(e), ok: false });
    } finally {
      setBusy(false);
    }
  }

  function backUp(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    const km = currentKeyManager();
    const problem = backupProblem(!!km, pass, confirm);
    if (problem || !km) {
      setOutcome({ text: t(problem ?? 'settings.engineNotReady'), ok: false });
      return;
    }
    void run(async () => {
      await km.backupState(pass);
      setPass('');
      setConfirm('');
      return t('settings.keysBackedUp');
    });
  }

  function restore(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    const km = currentKeyManager();
    if (!km) {
      setOutcome({ text: t('settings.engineNotReady'), ok: false });
      return;
    }
    void run(async () => {
      await km.restoreState(restorePass);
      setRestorePass('');
      return t('settings.keysRestored');
    });
  }

  const box = 'space-y-2 rounded-xl border border-line bg-obsidian/40 p-3';
  return (
    <>
      <Hint>{t('settings.encryptionExplain')}</Hint>
      <form data-backup="" className={box} onSubmit={backUp}>
        <p className="text-sm font-semibold text-ink">{t('settings.backupKeys')}</p>
        <SecretField name="passphrase" autoComplete="new-password" placeholder={t('settings.passphrase')} value={pass} onChange={setPass} />
        <SecretField name="confirmPassphrase" autoComplete="new-password" placeholder={t('settings.confirmPassphrase')} value={confirm} onChange={setConfirm} />
        <NeonButton type="submit" disabled={busy}>
          {t('settings.backUp')}
        </NeonButton>
      </form>
      <form data-restore="" className={box} onSubmit={restore}>
        <p className="text-sm font-semibold text-ink">{t('settings.restoreKeys')}</p>
        <SecretField name="restorePassphrase" placeholder={t('settings.passphrase')} value={restorePass} onChange={setRestorePass} />
        <NeonButton type="submit" disabled={busy}>
          {t('settings.restore')}
        </NeonButton>
      </form>
      <Outcome {...outcome} />
    </>
  );
}
