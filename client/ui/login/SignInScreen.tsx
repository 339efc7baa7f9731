import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { KEY_PENDING_INVITE, login, loginTwoFactor, previewInvite, recoverAccount, register, sessionStore, useTranslationTargetStore } from '../../core';
import { checkForUpdate } from '../../core/bridge';
import { useT } from '../../core/i18n';
import { TRANSLATION_LANGUAGES, languageName } from './languages';

const errorText = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

/** Where a successful sign-in goes; a parameter so tests can watch it instead of leaving the page. */
export type Navigate = (path: string) => void;
const goHome: Navigate = (path) => window.location.assign(path);

function AccentButton({ children, disabled }: { children: ReactNode; disabled?: boolean }) {
  return (
    <button
      type="submit"
      disabled={disabled}
      className="w-full rounded-lg bg-gradient-to-r from-cyan-400 to-fuchsia-500 px-4 py-2.5 text-sm font-semibold text-white shadow-[0_0_20px_rgba(217,70,239,0.35)] transition hover:brightness-110 disabled:cursor-not-allowed disabled:opacity-50"
    >
      {children}
    </button>
  );
}
const Link = ({ onClick, children }: { onClick: () => void; children: ReactNode }) => (
  <button type="button" onClick={onClick} className="font-semibold text-cyber hover:underline">
    {children}
  </button>
);
const ErrorLine = ({ text }: { text: string }) =>
  text ? (
    <p role="alert" className="text-sm text-danger">
      {text}
    </p>
  ) : null;

export function SignInScreen({ navigate = goHome }: { navigate?: Navigate }) {
  const t = useT();
  const setTarget = useTranslationTargetStore((s) => s.setTarget);
  const [mode, setMode] = useState<'login' | 'register'>('login');
  const [username, setUsername] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [password, setPassword] = useState('');
  const [preferredLanguage, setPreferredLanguage] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [challenge, setChallenge] = useState<string | null>(null);
  const [code, setCode] = useState('');
  const [recovering, setRecovering] = useState(false);
  const [recoveryCode, setRecoveryCode] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [notice, setNotice] = useState('');
  // An invite opened while signed out waits here and is used right after sign-in.
  const [inviteCode] = useState(() => sessionStore.get(KEY_PENDING_INVITE));
  const invited = inviteCode !== null;
  // The server's name, when the invite still leads somewhere; the notice stays general otherwise.
  const [invitedTo, setInvitedTo] = useState('');

  useEffect(() => {
    void checkForUpdate();
  }, []);

  useEffect(() => {
    const code = inviteCode?.trim();
    if (!code) return;
    let live = true;
    previewInvite(code).then(
      (p) => live && setInvitedTo(p.server.name),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [inviteCode]);

  async function submitMain(e: FormEvent) {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      if (mode === 'register') {
        const name = username.trim();
        await register(name, password, displayName.trim() || name, preferredLanguage || null);
        if (preferredLanguage) setTarget(preferredLanguage);
        navigate('/');
      } else {
        const r = await login(username.trim(), password);
        if (typeof r === 'string') {
          setChallenge(r);
          return;
        }
        navigate('/');
      }
    } catch (err) {
      setError(errorText(err, t(mode === 'register' ? 'auth.createFailed' : 'auth.loginFailed')));
    } finally {
      setBusy(false);
    }
  }

  async function submitCode(e: FormEvent) {
    e.preventDefault();
    if (!challenge || !code.trim()) return;
    setBusy(true);
    setError('');
    try {
      await loginTwoFactor(challenge, code.trim());
      navigate('/');
    } catch (err) {
      setError(errorText(err, t('auth.invalidCode')));
    } finally {
      setBusy(false);
    }
  }

  const canReset = !busy && !!username.trim() && !!recoveryCode.trim() && newPassword.length >= 8;
  async function submitRecovery(e: FormEvent) {
    e.preventDefault();
    if (!canReset) return;
    setBusy(true);
    setError('');
    setNotice('');
    try {
      await recoverAccount(username.trim(), recoveryCode.trim(), newPassword);
      setRecovering(false);
      setRecoveryCode('');
      setNewPassword('');
      setPassword('');
      setNotice(t('auth.passwordResetSuccess'));
    } catch (err) {
      setError(errorText(err, t('auth.resetFailed')));
    } finally {
      setBusy(false);
    }
  }

  const subtitle = recovering
    ? t('auth.subtitleReset')
    : challenge
      ? t('auth.subtitleTwofa')
      : mode === 'register'
        ? t('auth.subtitleRegister')
        : t('auth.subtitleLogin');

  let form: ReactNode;
  if (recovering) {
    form = (
      <form key="recover" onSubmit={submitRecovery} className="space-y-3" data-form="recover">
        <p className="text-sm text-mute">{t('auth.recoverHint')}</p>
        <input className="field" name="username" autoFocus autoComplete="username" placeholder={t('auth.usernamePlaceholder')} value={username} onChange={(e) => setUsername(e.target.value)} />
        <input className="field" name="recoveryCode" autoComplete="one-time-code" placeholder={t('auth.recoveryCodePlaceholder')} value={recoveryCode} onChange={(e) => setRecoveryCode(e.target.value)} />
        <input className="field" name="newPassword" type="password" autoComplete="new-password" placeholder={t('auth.newPasswordPlaceholder')} value={newPassword} onChange={(e) => setNewPassword(e.target.value)} />
        <ErrorLine text={error} />
        <AccentButton disabled={!canReset}>{busy ? t('auth.resetting') : t('auth.resetPassword')}</AccentButton>
        <p className="text-center text-sm">
          <Link
            onClick={() => {
              setRecovering(false);
              setError('');
              setRecoveryCode('');
              setNewPassword('');
            }}
          >
            {t('auth.backToSignIn')}
          </Link>
        </p>
      </form>
    );
  } else if (challenge) {
    form = (
      <form key="twofa" onSubmit={submitCode} className="space-y-3" data-form="twofa">
        <p className="text-sm text-mute">{t('auth.twofaHint')}</p>
        <input className="field text-center font-stat text-lg tracking-[0.3em]" name="code" autoFocus inputMode="numeric" autoComplete="one-time-code" placeholder="123456" value={code} onChange={(e) => setCode(e.target.value)} />
        <ErrorLine text={error} />
        <AccentButton disabled={busy || !code.trim()}>{busy ? t('auth.verifying') : t('auth.verify')}</AccentButton>
        <p className="text-center text-sm">
          <Link
            onClick={() => {
              setChallenge(null);
              setCode('');
              setError('');
            }}
          >
            {t('auth.back')}
          </Link>
        </p>
      </form>
    );
  } else {
    form = (
      <form key="main" onSubmit={submitMain} className="space-y-3" data-form={mode}>
        {notice && (
          <p role="status" className="rounded-lg border border-emerald/40 bg-emerald/10 px-3 py-2 text-sm text-emerald">
            {notice}
          </p>
        )}
        <input className="field" name="username" autoFocus autoComplete="username" placeholder={t('auth.usernamePlaceholder')} value={username} onChange={(e) => setUsername(e.target.value)} />
        {mode === 'register' && (
          <>
            <input className="field" name="displayName" autoComplete="nickname" placeholder={t('auth.displayNamePlaceholder')} value={displayName} onChange={(e) => setDisplayName(e.target.value)} />
            <div>
              <select className="field" name="preferredLanguage" value={preferredLanguage} onChange={(e) => setPreferredLanguage(e.target.value)}>
                <option value="">{t('auth.preferredLanguageOption')}</option>
                {TRANSLATION_LANGUAGES.map((l) => (
                  <option key={l.code} value={l.code}>
                    {languageName(l.code)}
                  </option>
                ))}
              </select>
              <p className="mt-1 text-xs text-mute">{t('auth.translateNote')}</p>
            </div>
          </>
        )}
        <input className="field" name="password" type="password" autoComplete={mode === 'register' ? 'new-password' : 'current-password'} placeholder={t('auth.passwordPlaceholder')} value={password} onChange={(e) => setPassword(e.target.value)} />
        <ErrorLine text={error} />
        <AccentButton disabled={busy}>
          {busy
            ? t(mode === 'register' ? 'auth.creating' : 'auth.entering')
            : t(mode === 'register' ? 'auth.createAccount' : 'auth.enterTarnholm')}
        </AccentButton>
        <p className="text-center text-sm text-mute">
          {t(mode === 'register' ? 'auth.alreadyHaveAccount' : 'auth.newHere')}
          <Link
            onClick={() => {
              setMode(mode === 'register' ? 'login' : 'register');
              setError('');
            }}
          >
            {t(mode === 'register' ? 'auth.signIn' : 'auth.createAnAccount')}
          </Link>
        </p>
        {mode === 'login' && (
          <p className="text-center text-sm">
            <button
              type="button"
              className="text-mute hover:text-ink hover:underline"
              onClick={() => {
                setRecovering(true);
                setError('');
                setNotice('');
              }}
            >
              {t('auth.forgotPassword')}
            </button>
          </p>
        )}
      </form>
    );
  }

  return (
    <main
      data-page="login"
      className="relative flex h-full flex-col items-center overflow-y-auto bg-obsidian bg-cover bg-top px-4 py-6"
      style={{
        backgroundImage:
          "linear-gradient(180deg, rgb(var(--c-obsidian) / 0.2) 0%, rgb(var(--c-obsidian) / 0.45) 55%, rgb(var(--c-obsidian) / 0.9) 100%), url('/assets/login-bg.jpg')",
      }}
    >
      <div className="my-auto flex w-full max-w-sm flex-col items-center gap-4">
        <img
          src="/assets/login-hero.jpg"
          alt={t('auth.heroAlt')}
          className="w-full rounded-2xl object-cover shadow-[0_0_40px_rgb(var(--c-emerald)/0.15)]"
          style={{ maxHeight: '34vh' }}
        />
        <section className="w-full rounded-2xl border border-white/10 bg-card/70 p-6 shadow-2xl shadow-black/60 backdrop-blur-md">
          <p className="mb-4 text-center font-display text-base tracking-wide text-ink">{subtitle}</p>
          {invited && !challenge && !recovering && (
            <p data-invite-notice="" role="status" className="mb-4 rounded-lg border border-emerald/30 bg-emerald/10 px-3 py-2 text-center text-sm text-ink">
              {invitedTo ? t('auth.invitedTo', { name: invitedTo }) : t('auth.invitedNotice')}
            </p>
          )}
          {form}
        </section>
      </div>
    </main>
  );
}
