import { Timer } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { heldBySlowMode, useChannelStore, useServerStore, useSlowModeStore } from '../../core';
import { useT } from '../../core/i18n';

/** "Slow mode" above the composer: the channel's interval, and while the member must wait, a countdown. */
export function SlowModeNotice({ channelId }: { channelId: string }) {
  const t = useT();
  const until = useSlowModeStore((s) => s.until[channelId] ?? 0);
  // Both stores feed the rule (the channel's interval, whether this member is exempt): watch both.
  const perms = useServerStore((s) => s.perms);
  const groups = useChannelStore((s) => s.groups);
  const held = useMemo(() => heldBySlowMode(channelId), [channelId, perms, groups]);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (until <= Date.now()) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, [until]);
  const left = Math.ceil((until - now) / 1000);
  if (left > 0) {
    return (
      <p role="status" data-slowmode="wait" className="mx-4 mb-1 flex items-center gap-2 text-xs text-gold">
        <Timer size={14} /> {t('slowmode.wait', { seconds: left })}
      </p>
    );
  }
  if (!held) return null;
  return (
    <p data-slowmode="on" className="mx-4 mb-1 flex items-center gap-2 text-xs text-mute">
      <Timer size={14} /> {t('slowmode.on')}
    </p>
  );
}
