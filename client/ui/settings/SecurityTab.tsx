import { Copy, ShieldAlert, ShieldCheck } from 'lucide-react';
import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { disableTwoFactor, enableTwoFactor, getMe, regenerateRecoveryCodes, setupTwoFactor } from '../../core';
import { useT } from '../../core/i18n';
import { confirmDialog } from '../common/inPageDialog';
import { NeonButton } from '../common/NeonButton';
import { QrCode } from '../common/QrCode';
import { failureText } from './failure';
import { PasswordChange } from './PasswordChange';
import { SessionsList } from './SessionsList';
import { Divider, Outcome } from './SettingsDialog';
import { SecretField } from './SecretField';
import { YourData } from './YourData';

export type TwoFactorState = 'loading' | 'off' | 'setup' | 'recovery' | 'on';

/** The two-factor confirm button's rule: a code of at least six characters and a password. */
export const canConfirmEnable = (busy: boolean, code: string, password: string): boolean =>
  !busy && code.trim().length >= 6 && password.length > 0;

const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => {});

function CodesGrid({ codes }: { codes: string[] }) {
  const t = useT();
  return (
    <>
      <ul data-recovery-codes="" className="grid grid-cols-2 gap-1 rounded-lg border border-line bg-obsidian/60 p-3 font-stat text-sm tracking-wider">
        {codes.map((c) => (
          <li key={c}>{c}</li>
        ))}
      </ul>
      <button type="button" className="inline-flex items-center gap-1 text-sm text-cyber hover:underline" onClick={() => copy(codes.join('\n'))}>
        <Copy size={14} /> {t('twofa.copyAll')}
      </button>
    </>
  );
}

function Status({ on }: { on: boolean }) {
  const t = useT();
  const Icon = on ? ShieldCheck : ShieldAlert;
  return (
    <p data-twofa-status={on ? 'on' : 'off'} className="flex items-center gap-2 text-sm text-ink">
      <Icon size={18} className={on ? 'text-emerald' : 'text-gold'} />
      {t('twofa.statusPrefix')} <strong>{on ? t('twofa.statusOn') : t('twofa.statusOff')}</strong>.
    </p>
  );
}

/** Account recovery codes: new ones need the current password, and the old ones stop working. */
function RecoveryCodes() {
  const t = useT();
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [codes, setCodes] = useState<string[] | null>(null);

  async function generate(e: FormEvent) {
    e.preventDefault();
    if (busy || !password) return;
    if (!(await confirmDialog(t('twofa.regenConfirm'), { confirmLabel: t('twofa.generateCodes') }))) return;
    setBusy(true);
    setError('');
    try {
      setCodes((await regenerateRecoveryCodes(password)).recovery_codes);
      setPassword('');
    } catch (err) {
      setError(failureText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div data-account-recovery="" className="space-y-2">
      <p className="text-sm font-semibold text-ink">{t('twofa.acctRecoveryTitle')}</p>
      <p className="text-xs text-mute">{t('twofa.acctRecoveryDesc')}</p>
      {codes ? (
        <>
          <p className="text-xs text-mute">{t('twofa.acctRecoveryHint')}</p>
          <CodesGrid codes={codes} />
        </>
      ) : (
        <form className="space-y-2" onSubmit={generate}>
          <SecretField name="recoveryPassword" labelled placeholder={t('twofa.passwordPlaceholder')} value={password} onChange={setPassword} />
          <Outcome text={error} ok={false} />
          <NeonButton type="submit" disabled={busy || !password}>
            {busy ? t('twofa.generating') : t('twofa.generateCodes')}
          </NeonButton>
        </form>
      )}
    </div>
  );
}

export function SecurityTab() {
  const t = useT();
  const [state, setState] = useState<TwoFactorState>('loading');
  const [setup, setSetup] = useState<{ otpauth_url: string; secret: string } | null>(null);
  const [codes, setCodes] = useState<string[]>([]);
  const [code, setCode] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let cancelled = false;
    getMe()
      .then((me) => !cancelled && setState(me.totp_enabled ? 'on' : 'off'))
      .catch(() => !cancelled && setState('off'));
    return () => {
      cancelled = true;
    };
  }, []);

  const go = (next: TwoFactorState) => {
    setState(next);
    setError('');
  };
  async function run(work: () => Promise<void>) {
    setBusy(true);
    setError('');
    try {
      await work();
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  }

  let body: ReactNode;
  switch (state) {
    case 'loading':
      body = <p className="text-sm text-mute">{t('twofa.loading')}</p>;
      break;
    case 'off':
      body = (
        <div className="space-y-3">
          <Status on={false} />
          <Outcome text={error} ok={false} />
          <NeonButton
            disabled={busy}
            onClick={() =>
              void run(async () => {
                setSetup(await setupTwoFactor());
                go('setup');
              })
            }
          >
            {busy ? t('twofa.starting') : t('twofa.enable')}
          </NeonButton>
        </div>
      );
      break;
    case 'setup': {
      const submit = (e: FormEvent) => {
        e.preventDefault();
        if (!canConfirmEnable(busy, code, password)) return;
        void run(async () => {
          const r = await enableTwoFactor(code.trim(), password);
          setCodes(r.recovery_codes);
          setCode('');
          setPassword('');
          go('recovery');
        });
      };
      body = (
        <form className="space-y-3" onSubmit={submit}>
          <p className="text-sm text-mute">{t('twofa.step1Scan')}</p>
          {setup && (
            <div className="w-fit rounded-lg bg-white p-3">
              <QrCode text={setup.otpauth_url} size={168} margin={0} fitLevel />
            </div>
          )}
          <p className="text-sm text-mute">{t('twofa.enterKeyManually')}</p>
          {setup && (
            <button
              type="button"
              data-secret=""
              className="flex w-full items-center justify-between gap-2 rounded-lg border border-line bg-obsidian/60 px-3 py-2 font-stat text-sm tracking-widest text-ink hover:border-emerald/50"
              onClick={() => copy(setup.secret)}
            >
              <span className="break-all text-left">{setup.secret}</span>
              <Copy size={14} className="shrink-0 text-mute" />
            </button>
          )}
          <label className="block text-sm text-mute">
            {t('twofa.step2EnterCode')}
            <input
              className="field mt-1 font-stat tracking-[0.3em]"
              name="code"
              inputMode="numeric"
              autoComplete="one-time-code"
              autoFocus
              placeholder={t('twofa.codePlaceholder')}
              value={code}
              onChange={(e) => setCode(e.target.value)}
            />
          </label>
          <label className="block text-sm text-mute">
            {t('twofa.step3ConfirmPassword')}
            <SecretField className="field mt-1" name="password" placeholder={t('twofa.passwordPlaceholder')} value={password} onChange={setPassword} />
          </label>
          <Outcome text={error} ok={false} />
          <div className="flex gap-2">
            <NeonButton type="submit" disabled={!canConfirmEnable(busy, code, password)}>
              {busy ? t('twofa.verifying') : t('twofa.confirmEnable')}
            </NeonButton>
            <button
              type="button"
              className="rounded-lg border border-line px-4 py-2 text-sm text-mute hover:text-ink"
              onClick={() => {
                setCode('');
                setPassword('');
                go('off');
              }}
            >
              {t('twofa.cancel')}
            </button>
          </div>
        </form>
      );
      break;
    }
    case 'recovery':
      body = (
        <div className="space-y-3">
          <p className="font-semibold text-ink">{t('twofa.onSaveCodes')}</p>
          <p className="text-sm text-mute">{t('twofa.recoveryHint')}</p>
          <CodesGrid codes={codes} />
          <NeonButton onClick={() => go('on')}>{t('twofa.savedThem')}</NeonButton>
        </div>
      );
      break;
    case 'on': {
      const submit = (e: FormEvent) => {
        e.preventDefault();
        if (busy || !password) return;
        void run(async () => {
          await disableTwoFactor(password);
          setPassword('');
          go('off');
        });
      };
      body = (
        <form className="space-y-3" onSubmit={submit}>
          <Status on />
          <p className="text-sm text-mute">{t('twofa.enterPasswordToDisable')}</p>
          <SecretField name="disablePassword" labelled placeholder={t('twofa.passwordPlaceholder')} value={password} onChange={setPassword} />
          <Outcome text={error} ok={false} />
          <button
            type="submit"
            disabled={busy || !password}
            className="rounded-lg border border-danger/60 bg-danger/15 px-4 py-2 text-sm font-semibold text-danger hover:bg-danger/25 disabled:cursor-not-allowed disabled:opacity-40"
          >
            {busy ? t('twofa.disabling') : t('twofa.disable')}
          </button>
        </form>
      );
      break;
    }
  }

  return (
    <div data-twofa-state={state} className="space-y-4">
      <p className="text-sm text-mute">{t('twofa.intro')}</p>
      {body}
      {/* The server keeps recovery codes only for two-factor accounts: without it there is nothing to renew. */}
      {state === 'on' && (
        <>
          <Divider />
          <RecoveryCodes />
        </>
      )}
      {state !== 'loading' && (
        <>
          <Divider />
          <PasswordChange twoFactor={state === 'on'} />
        </>
      )}
      <Divider />
      <SessionsList />
      {state !== 'loading' && (
        <>
          <Divider />
          <YourData twoFactor={state === 'on'} />
        </>
      )}
    </div>
  );
}
