import { Ban } from 'lucide-react';
import { useState } from 'react';
import { setBlocked, useBlockStore } from '../../core';
import { useT } from '../../core/i18n';
import { alertDialog, confirmDialog } from './inPageDialog';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/**
 * Blocks or unblocks one person (member cards, the conversation panel, the settings list). Blocking
 * asks first; a refusal is shown with the server's text.
 */
export function BlockButton({
  userId,
  name,
  compact = false,
  onBlocked,
}: {
  userId: string;
  name: string;
  /** an icon button, for headers */
  compact?: boolean;
  onBlocked?: () => void;
}) {
  const t = useT();
  const blocked = useBlockStore((s) => s.blocked[userId] === true);
  const [busy, setBusy] = useState(false);
  const label = blocked ? t('blocks.unblock') : t('blocks.block');

  async function toggle() {
    if (!blocked) {
      const sure = await confirmDialog(t('blocks.confirm', { name }), { confirmLabel: t('blocks.block'), danger: true });
      if (!sure) return;
    }
    setBusy(true);
    try {
      await setBlocked(userId, !blocked);
      if (!blocked) onBlocked?.();
    } catch (e) {
      await alertDialog(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <button
      type="button"
      data-block-toggle={blocked ? 'unblock' : 'block'}
      disabled={busy}
      aria-label={label}
      title={label}
      className={
        compact
          ? 'icon-btn ' + (blocked ? 'text-emerald' : 'hover:text-danger')
          : 'flex w-full items-center justify-center gap-2 rounded-lg border border-line px-3 py-2 text-sm font-semibold text-mute hover:border-danger/60 hover:text-danger disabled:opacity-60'
      }
      onClick={() => void toggle()}
    >
      <Ban size={compact ? 16 : 14} />
      {!compact && label}
    </button>
  );
}
