import { Lock } from 'lucide-react';
import { useT } from '../../core/i18n';

/** Stands where the composer would, in a channel the member may read but not write in, and says why. */
export function ReadOnlyComposer({ announcement }: { announcement: boolean }) {
  const t = useT();
  return (
    <div className="px-4 pb-4 pt-1">
      <div role="note" data-composer-readonly="" className="flex items-center gap-2 rounded-lg border border-line bg-panel/60 px-3 py-2.5 text-sm text-mute">
        <Lock size={16} className="shrink-0" aria-hidden />
        <span>{t(announcement ? 'composer.readOnlyAnnouncements' : 'composer.readOnly')}</span>
      </div>
    </div>
  );
}
