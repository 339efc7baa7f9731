import { ArrowLeft, Copy, LogIn, Plus, ShieldCheck } from 'lucide-react';
import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { enableTwoFactor, getMe, setupTwoFactor } from '../../core';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';
import { QrCode } from '../common/QrCode';
import { createAndEnter, failureText, joinAndEnter } from './actions';
import { inviteFailureText } from './invite';

type Step = 'loading' | 'secure' | 'twofa' | 'recovery' | 'choose' | 'create' | 'join';

const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => {});

/** First-run dialog for a user without a server: secure the account, then create or join one. */
export function WelcomeDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  const [step, setStepRaw] = useState<Step>('loading');
  const [text, setText] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [setup, setSetup] = useState<{ otpauth_url: string; secret: string } | null>(null);
  const [codes, setCodes] = useState<string[]>([]);

  const go = (next: Step) => {
    setStepRaw(next);
    setText('');
    setError('');
  };

  useEffect(() => {
    let cancelled = false;
    getMe()
      .then((me) => !cancelled && go(me.totp_enabled ? 'choose' : 'secure'))
      .catch(() => !cancelled && go('secure'));
    return () => {
      cancelled = true;
    };
  }, []);

  async function run(work: () => Promise<void>, fallback = '', explain = failureText) {
    setBusy(true);
    setError('');
    try {
      await work();
    } catch (e) {
      setError(explain(e, fallback));
    } finally {
      setBusy(false);
    }
  }

  const title =
    step === 'secure'
      ? t('welcome.titleSecure')
      : step === 'twofa'
        ? t('welcome.titleTwofa')
        : step === 'recovery'
          ? t('welcome.titleRecovery')
          : step === 'create'
            ? t('welcome.titleCreate')
            : step === 'join'
              ? t('welcome.titleJoin')
              : t('welcome.title');

  const back = (to: Step) => (
    <button type="button" className="mb-2 inline-flex items-center gap-1 text-sm text-mute hover:text-ink" onClick={() => go(to)}>
      <ArrowLeft size={14} /> {t('welcome.back')}
    </button>
  );
  const errorLine = error ? (
    <p role="alert" className="text-sm text-danger">
      {error}
    </p>
  ) : null;
  const shieldBox = (children: ReactNode) => (
    <div className="flex gap-3 rounded-xl border border-emerald/30 bg-emerald/5 p-3 text-sm">
      <ShieldCheck size={22} className="mt-0.5 shrink-0 text-emerald" />
      <div className="space-y-1">{children}</div>
    </div>
  );

  let body: ReactNode;
  switch (step) {
    case 'loading':
      body = <p className="text-sm text-mute">{t('welcome.loading')}</p>;
      break;
    case 'secure':
      body = (
        <div className="space-y-4">
          {shieldBox(
            <>
              <p className="text-xs font-semibold uppercase tracking-wider text-emerald">{t('welcome.recommended')}</p>
              <p className="text-ink">
                {t('welcome.secureIntroPre')}
                <strong>{t('welcome.twoFactorAuth')}</strong>
                {t('welcome.secureIntroPost')}
              </p>
            </>,
          )}
          {errorLine}
          <NeonButton
            className="w-full"
            disabled={busy}
            onClick={() =>
              void run(async () => {
                setSetup(await setupTwoFactor());
                go('twofa');
              })
            }
          >
            {busy ? t('welcome.starting') : t('welcome.setUpTwofa')}
          </NeonButton>
          <button type="button" className="block w-full text-center text-sm text-mute hover:text-ink hover:underline" onClick={() => go('choose')}>
            {t('welcome.skipForNow')}
          </button>
        </div>
      );
      break;
    case 'twofa': {
      const submit = (e: FormEvent) => {
        e.preventDefault();
        if (busy || text.trim().length < 6 || !password) return;
        void run(async () => {
          const r = await enableTwoFactor(text.trim(), password);
          setCodes(r.recovery_codes);
          setPassword('');
          go('recovery');
        });
      };
      body = (
        <form onSubmit={submit} className="space-y-3">
          {back('secure')}
          <p className="text-sm text-mute">{t('welcome.scanQr')}</p>
          {setup && (
            <div className="flex justify-center">
              <QrCode text={setup.otpauth_url} size={160} />
            </div>
          )}
          <p className="text-sm text-mute">{t('welcome.enterKeyManually')}</p>
          {setup && (
            <button type="button" className="flex w-full items-center justify-between gap-2 rounded-lg border border-line bg-obsidian/60 px-3 py-2 font-stat text-sm tracking-widest text-ink hover:border-emerald/50" onClick={() => copy(setup.secret)}>
              <span className="break-all text-left">{setup.secret}</span>
              <Copy size={14} className="shrink-0 text-mute" />
            </button>
          )}
          <label className="block text-sm text-mute">
            {t('welcome.enterCode')}
            <input className="field mt-1 font-stat tracking-[0.3em]" name="code" inputMode="numeric" autoFocus placeholder="123456" value={text} onChange={(e) => setText(e.target.value)} />
          </label>
          <label className="block text-sm text-mute">
            {t('welcome.confirmPassword')}
            <input className="field mt-1" type="password" name="password" autoComplete="current-password" placeholder={t('welcome.passwordPlaceholder')} value={password} onChange={(e) => setPassword(e.target.value)} />
          </label>
          {errorLine}
          <NeonButton type="submit" className="w-full" disabled={busy || text.trim().length < 6 || !password}>
            {busy ? t('welcome.verifying') : t('welcome.confirmEnable')}
          </NeonButton>
        </form>
      );
      break;
    }
    case 'recovery':
      body = (
        <div className="space-y-3">
          {shieldBox(
            <>
              <p className="font-semibold text-ink">{t('welcome.twofaOnSaveCodes')}</p>
              <p className="text-mute">{t('welcome.recoveryCodesHint')}</p>
            </>,
          )}
          <ul className="grid grid-cols-2 gap-1 rounded-lg border border-line bg-obsidian/60 p-3 font-stat text-sm tracking-wider">
            {codes.map((c) => (
              <li key={c}>{c}</li>
            ))}
          </ul>
          <button type="button" className="inline-flex items-center gap-1 text-sm text-cyber hover:underline" onClick={() => copy(codes.join('\n'))}>
            <Copy size={14} /> {t('welcome.copyAll')}
          </button>
          <NeonButton className="w-full" onClick={() => go('choose')}>
            {t('welcome.savedContinue')}
          </NeonButton>
        </div>
      );
      break;
    case 'choose':
      body = (
        <div className="space-y-3">
          <p className="text-sm text-mute">{t('welcome.noServersYet')}</p>
          {(
            [
              ['create', Plus, 'welcome.createServer', 'welcome.createServerDesc'],
              ['join', LogIn, 'welcome.joinWithCode', 'welcome.joinWithCodeDesc'],
            ] as const
          ).map(([to, Icon, label, desc]) => (
            <button
              key={to}
              type="button"
              data-choice={to}
              className="flex w-full items-center gap-3 rounded-xl border border-line bg-obsidian/50 p-4 text-left transition hover:border-emerald/50 hover:bg-emerald/5"
              onClick={() => go(to)}
            >
              <Icon size={22} className="shrink-0 text-emerald" />
              <span>
                <span className="block font-semibold text-ink">{t(label)}</span>
                <span className="block text-sm text-mute">{t(desc)}</span>
              </span>
            </button>
          ))}
        </div>
      );
      break;
    case 'create':
    case 'join': {
      const create = step === 'create';
      const submit = (e: FormEvent) => {
        e.preventDefault();
        if (busy || !text.trim()) return;
        void run(
          async () => {
            await (create ? createAndEnter(text) : joinAndEnter(text));
            onClose();
          },
          create ? '' : t('welcome.inviteFailed'),
          create ? failureText : (e, fallback = '') => inviteFailureText(e, t, fallback),
        );
      };
      body = (
        <form onSubmit={submit} className="space-y-3" data-dialog={create ? 'welcome-create' : 'welcome-join'}>
          {back('choose')}
          <p className="text-sm text-mute">{create ? t('welcome.nameGuild') : t('welcome.pasteInvite')}</p>
          <input
            className="field"
            name={create ? 'serverName' : 'invite'}
            autoFocus
            placeholder={create ? t('welcome.serverNamePlaceholder') : t('welcome.invitePlaceholder')}
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
          {errorLine}
          <NeonButton type="submit" className="w-full" disabled={busy || !text.trim()}>
            {create
              ? busy
                ? t('welcome.creating')
                : t('welcome.createServer')
              : busy
                ? t('welcome.joining')
                : t('welcome.joinServer')}
          </NeonButton>
        </form>
      );
      break;
    }
  }

  return (
    <Modal title={title} onClose={onClose} width={460}>
      <div data-dialog="welcome" data-step={step}>
        {body}
      </div>
    </Modal>
  );
}
