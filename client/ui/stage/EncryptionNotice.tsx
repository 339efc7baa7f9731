import { useEncryptionStatusStore } from '../../core';
import { useT } from '../../core/i18n';
import { channelNotice } from '../../e2ee/conversations';

/**
 * The line above the stage's composer in an encrypted channel this device holds no group for:
 * why it cannot post yet. It goes away by itself once the Welcome has been applied.
 */
export function EncryptionNotice({ channelId, encrypted }: { channelId: string; encrypted: boolean }) {
  const t = useT();
  // Both change when the manager starts and whenever a Welcome or commit was applied.
  const ready = useEncryptionStatusStore((s) => s.ready);
  useEncryptionStatusStore((s) => s.redecryptNonce);
  const key = encrypted && channelId && ready ? channelNotice(channelId) : null;
  if (!key) return null;
  return (
    <div role="status" data-e2ee-notice="waiting" className="mx-4 mb-1 rounded-md border border-gold/40 bg-card/90 px-3 py-2 text-sm text-ink">
      {t(key)}
    </div>
  );
}
