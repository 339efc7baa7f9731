import { useState, type FormEvent } from 'react';
import { changePassword } from '../../core';
import { useT } from '../../core/i18n';
import { NeonButton } from '../common/NeonButton';
import { failureText } from './failure';
import { Outcome } from './SettingsDialog';
import { SecretField } from './SecretField';

/** Changing the password with the current one (and a code where two-factor is on); other sign-ins end. */
export function PasswordChange({ twoFactor }: { twoFactor: boolean }) {
  const t = useT();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ text: string; ok: boolean }>({ text: '', ok: false });
  const ready = !busy && current.length > 0 && next.length > 0 && (!twoFactor || code.trim().length > 0);

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (!ready) return;
    setBusy(true);
    setOutcome({ text: '', ok: false });
    try {
      await changePassword(current, next, twoFactor ? code.trim() : undefined);
      setCurrent('');
      setNext('');
      setCode('');
      setOutcome({ text: t('password.changed'), ok: true });
    } catch (err) {
      setOutcome({ text: failureText(err), ok: false });
    } finally {
      setBusy(false);
    }
  }

  return (
    <form data-password-change="" className="space-y-2" onSubmit={submit}>
      <p className="text-sm font-semibold text-ink">{t('password.title')}</p>
      <p className="text-xs text-mute">{t('password.desc')}</p>
      <SecretField name="currentPassword" labelled placeholder={t('password.current')} value={current} onChange={setCurrent} />
      <SecretField name="newPassword" autoComplete="new-password" labelled placeholder={t('password.new')} value={next} onChange={setNext} />
      {twoFactor && (
        <input
          className="field font-stat tracking-[0.3em]"
          name="passwordCode"
          aria-label={t('password.code')}
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder={t('password.code')}
          value={code}
          onChange={(e) => setCode(e.target.value)}
        />
      )}
      <Outcome text={outcome.text} ok={outcome.ok} />
      <NeonButton type="submit" disabled={!ready}>
        {busy ? t('password.changing') : t('password.submit')}
      </NeonButton>
    </form>
  );
}
