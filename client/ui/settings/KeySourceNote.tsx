import { useEffect, useState } from 'react';
import { keySourceStatus, onKeySourceChange, type KeySourceStatus } from '../../core/bridge';
import { useT } from '../../core/i18n';

const FALLBACK_TEXT = {
  unavailable: 'settings.keySourceUnavailable',
  refused: 'settings.keySourceRefused',
  gone: 'settings.keySourceGone',
} as const;

/** Which source the desktop host hears the push-to-talk keys from, and what the desktop reported. */
export function KeySourceNote() {
  const t = useT();
  const [status, setStatus] = useState<KeySourceStatus | null>(null);

  useEffect(() => {
    let live = true;
    // An event that arrives while the query is out is newer than its answer.
    let heard = false;
    const off = onKeySourceChange((next) => {
      heard = true;
      if (live) setStatus(next);
    });
    void keySourceStatus().then((now) => {
      if (live && !heard && now) setStatus(now);
    });
    return () => {
      live = false;
      void off.then((stop) => stop());
    };
  }, []);

  if (!status) return null;
  const lines: string[] = [];
  if (status.fallback) lines.push(t(FALLBACK_TEXT[status.fallback]));
  else if (status.source === 'x11') lines.push(t('settings.keySourceX11'));
  else if (status.source === 'win32') lines.push(t('settings.keySourceWin32'));
  if (status.source === 'portal') {
    lines.push(t('settings.keySourcePortal'));
    if (status.pending) lines.push(t('settings.keySourcePending'));
    if (status.triggers.ptt) lines.push(t('settings.keySourcePttKey', { key: status.triggers.ptt }));
    if (status.triggers.commandPtt) lines.push(t('settings.keySourceCommandKey', { key: status.triggers.commandPtt }));
  }
  if (lines.length === 0) return null;
  return (
    <div data-key-source={status.source} className="space-y-1 text-sm text-mute" role="status">
      {lines.map((line) => (
        <p key={line}>{line}</p>
      ))}
    </div>
  );
}
