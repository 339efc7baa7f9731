import { X } from 'lucide-react';
import { useEffect } from 'react';
import { useSendRefusalStore } from '../../core';
import { useT } from '../../core/i18n';

/** The server's reason for refusing the last message written in this channel (a read-only channel, say). */
export function SendRefusal({ channelId }: { channelId: string }) {
  const t = useT();
  const text = useSendRefusalStore((s) => (s.channelId === channelId ? s.text : ''));
  // Leaving the channel drops the notice; it belonged to what was written there.
  useEffect(() => () => useSendRefusalStore.getState().dismiss(), [channelId]);
  if (!text) return null;
  return (
    <div role="alert" data-send-refusal="" className="mx-4 mb-1 flex items-center gap-2 rounded-lg border border-danger/40 bg-danger/10 px-3 py-1.5 text-sm text-danger">
      <span className="flex-1">{text}</span>
      <button type="button" className="icon-btn h-6 w-6" aria-label={t('common.close')} onClick={() => useSendRefusalStore.getState().dismiss()}>
        <X size={14} />
      </button>
    </div>
  );
}
