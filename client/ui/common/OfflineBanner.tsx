import { WifiOff } from 'lucide-react';
import { useEffect, useState } from 'react';
import { REST_BASE } from '../../core/endpoints';
import { useT } from '../../core/i18n';

export const OFFLINE_RETRY_MS = 10000;

/** True when the server answers at all (any HTTP status); false when it cannot be reached. */
async function serverReachable(): Promise<boolean> {
  try {
    await fetch(REST_BASE + '/health', { cache: 'no-store' });
    return true;
  } catch {
    return false;
  }
}

/**
 * A strip over the shell while the server cannot be reached (the page itself may have come from
 * the offline shell's cache); it checks again on its own and when the browser says it is online.
 */
export function OfflineBanner() {
  const t = useT();
  const [offline, setOffline] = useState(() => typeof navigator !== 'undefined' && navigator.onLine === false);
  useEffect(() => {
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const check = async () => {
      if (timer) clearTimeout(timer);
      const reachable = navigator.onLine !== false && (await serverReachable());
      if (cancelled) return;
      setOffline(!reachable);
      if (!reachable) timer = setTimeout(() => void check(), OFFLINE_RETRY_MS);
    };
    void check();
    const onChange = () => void check();
    window.addEventListener('online', onChange);
    window.addEventListener('offline', onChange);
    return () => {
      cancelled = true;
      if (timer) clearTimeout(timer);
      window.removeEventListener('online', onChange);
      window.removeEventListener('offline', onChange);
    };
  }, []);
  if (!offline) return null;
  return (
    <div role="status" data-offline="" className="flex shrink-0 items-center justify-center gap-2 border-b border-gold/40 bg-gold/10 px-3 py-1.5 text-center text-xs text-gold">
      <WifiOff size={14} className="shrink-0" />
      {t('offline.banner')}
    </div>
  );
}
