import { TriangleAlert, X } from 'lucide-react';
import { useT } from '../../core/i18n';
import { useVoiceNoticeStore } from '../shell/voiceNotice';

/** A voice failure the user has to know about, until dismissed or the next join succeeds. */
export function VoiceNotice() {
  const t = useT();
  const notice = useVoiceNoticeStore((s) => s.notice);
  const clear = useVoiceNoticeStore((s) => s.clear);
  if (!notice) return null;
  return (
    <div
      role="alert"
      data-testid="voice-error"
      className="mx-2 mb-2 flex items-start gap-2 rounded-md border border-danger/40 bg-danger/10 px-2 py-1.5 text-xs text-ink"
    >
      <TriangleAlert size={14} className="mt-0.5 shrink-0 text-danger" />
      <span className="flex-1">{t(notice.key, notice.params)}</span>
      <button type="button" title={t('voice.dismiss')} aria-label={t('voice.dismiss')} onClick={clear} className="text-mute hover:text-ink">
        <X size={14} />
      </button>
    </div>
  );
}
