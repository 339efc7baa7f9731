import { LogOut, Monitor } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { endSession, listSessions, signOutEverywhere, type SignInSession } from '../../core';
import { useT } from '../../core/i18n';
import { forgetLocalSearch } from '../../e2ee/localSearch';
import { confirmDialog } from '../common/inPageDialog';
import { failureText } from './failure';
import { Outcome } from './SettingsDialog';

/** A short name for a device from the text its browser or app sent: "Firefox · Linux". */
export function deviceLabel(agent: string): string {
  const find = (pairs: [RegExp, string][]) => pairs.find(([re]) => re.test(agent))?.[1];
  const app =
    find([
      [/Tarnholm/i, 'Tarnholm'],
      [/Edg\//, 'Edge'],
      [/OPR\//, 'Opera'],
      [/Firefox\//, 'Firefox'],
      [/Chrom(e|ium)\//, 'Chrome'],
      [/Safari\//, 'Safari'],
    ]) ?? '';
  const system =
    find([
      [/Android/, 'Android'],
      [/iPhone|iPad/, 'iOS'],
      [/Windows/, 'Windows'],
      [/Mac OS X|Macintosh/, 'macOS'],
      [/CrOS/, 'ChromeOS'],
      [/Linux/, 'Linux'],
    ]) ?? '';
  const label = [app, system].filter(Boolean).join(' · ');
  return label || agent.slice(0, 60);
}

/** The account's sign-ins: this one marked, any other ended on its own, or all of them at once. */
export function SessionsList() {
  const t = useT();
  const [sessions, setSessions] = useState<SignInSession[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const load = useCallback(async () => {
    try {
      setSessions(await listSessions());
    } catch (e) {
      setError(failureText(e));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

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

  const endOne = (s: SignInSession) =>
    void run(async () => {
      await endSession(s.id);
      await load();
    });

  const everywhere = async () => {
    if (!(await confirmDialog(t('sessions.everywhereConfirm'), { confirmLabel: t('sessions.everywhere') }))) return;
    void run(async () => {
      await signOutEverywhere();
      await forgetLocalSearch().catch(() => {});
      window.location.replace('/login');
    });
  };

  return (
    <div data-sessions="" className="space-y-2">
      <p className="text-sm font-semibold text-ink">{t('sessions.title')}</p>
      <p className="text-xs text-mute">{t('sessions.desc')}</p>
      {sessions === null && !error && <p className="text-sm text-mute">{t('sessions.loading')}</p>}
      {sessions && (
        <ul className="divide-y divide-line rounded-lg border border-line bg-obsidian/60">
          {sessions.map((s) => (
            <li key={s.id} data-session={s.id} data-current={s.current ? '' : undefined} className="flex items-center gap-3 px-3 py-2">
              <Monitor size={18} className="shrink-0 text-mute" />
              <div className="min-w-0 flex-1">
                <p className="truncate text-sm text-ink" title={s.device}>
                  {s.device ? deviceLabel(s.device) : t('sessions.unknownDevice')}
                  {s.current && <span className="ml-2 rounded bg-emerald/15 px-1.5 py-0.5 text-xs text-emerald">{t('sessions.thisDevice')}</span>}
                </p>
                <p className="truncate text-xs text-mute">
                  {t('sessions.lastUsed', { when: new Date(s.last_used_at || s.created_at).toLocaleString(), address: s.address })}
                </p>
              </div>
              {!s.current && (
                <button
                  type="button"
                  data-end-session=""
                  disabled={busy}
                  className="rounded-lg border border-line px-3 py-1 text-xs text-mute hover:text-danger disabled:opacity-40"
                  onClick={() => endOne(s)}
                >
                  {t('sessions.end')}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <Outcome text={error} ok={false} />
      <button
        type="button"
        data-sign-out-everywhere=""
        disabled={busy}
        className="inline-flex items-center gap-2 rounded-lg border border-danger/60 bg-danger/15 px-4 py-2 text-sm font-semibold text-danger hover:bg-danger/25 disabled:cursor-not-allowed disabled:opacity-40"
        onClick={() => void everywhere()}
      >
        <LogOut size={14} /> {t('sessions.everywhere')}
      </button>
    </div>
  );
}
