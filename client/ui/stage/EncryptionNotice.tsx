import { X } from 'lucide-react';
import { useEncryptionStatusStore } from '../../core';
import { useT } from '../../core/i18n';
import { channelNotice } from '../../e2ee/conversations';
import { useComposerNoticeStore } from './noticeStore';

/**
 * The line above a composer of an encrypted channel: why the last send was refused, or, on the
 * stage, that this device waits to be added to the channel's group (it goes away by itself once
 * the Welcome has been applied).
 */
export function EncryptionNotice({ where, channelId, encrypted }: { where: 'stage' | 'thread'; channelId: string; encrypted: boolean }) {
  const t = useT();
  const notice = useComposerNoticeStore((s) => (s.notice?.where === where && s.notice.channelId === channelId ? s.notice : null));
  // Both change whenever a Welcome or commit was applied or the manager started.
  const ready = useEncryptionStatusStore((s) => s.ready);
  useEncryptionStatusStore((s) => s.redecryptNonce);
  if (!encrypted || !channelId) return null;
  const standing = where === 'stage' && ready ? channelNotice(channelId) : null;
  const key = notice?.text ?? standing;
  if (!key) return null;
  return (
    <div
      role={notice ? 'alert' : 'status'}
      data-e2ee-notice={notice ? 'refused' : 'waiting'}
      className="mx-4 mb-1 flex items-start gap-2 whitespace-pre-line rounded-md border border-gold/40 bg-card/90 px-3 py-2 text-sm text-ink"
    >
      <span className="flex-1">{t(key)}</span>
      {notice && (
        <button type="button" className="icon-btn" aria-label={t('common.close')} onClick={() => useComposerNoticeStore.getState().clear()}>
          <X size={14} />
        </button>
      )}
    </div>
  );
}
