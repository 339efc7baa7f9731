import { useEffect, useRef, useState } from 'react';
import { gateway, listChannels, useServerStore, type Channel, type MessageEntry } from '../../core';
import { useT } from '../../core/i18n';
import { isPlainPostTarget } from '../../e2ee/conversations';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';

/** Where a message may be forwarded: text and announcement channels that are not encrypted. */
export const forwardTargets = (channels: readonly Channel[]): Channel[] => channels.filter(isPlainPostTarget);

export function ForwardDialog({ message, onClose }: { message: MessageEntry; onClose: () => void }) {
  const t = useT();
  const servers = useServerStore((s) => s.servers);
  const [serverId, setServerId] = useState(servers[0]?.id ?? '');
  const [channels, setChannels] = useState<Channel[]>([]);
  const [channelId, setChannelId] = useState('');
  const [sent, setSent] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let cancelled = false;
    setChannels([]);
    setChannelId('');
    if (!serverId) return;
    listChannels(serverId)
      .then((list) => {
        if (cancelled) return;
        const eligible = forwardTargets(list);
        setChannels(eligible);
        setChannelId(eligible[0]?.id ?? '');
      })
      .catch(() => {});
    return () => {
      cancelled = true;
    };
  }, [serverId]);

  useEffect(() => () => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
  }, []);

  const forward = () => {
    if (!channelId || sent) return;
    gateway().sendMessage(channelId, message.body, null, null, null, message.attachments, message.embeds);
    setSent(true);
    closeTimer.current = setTimeout(onClose, 700);
  };

  return (
    <Modal title={t('forward.title')} onClose={onClose} width={460}>
      <div data-dialog="forward" className="flex flex-col gap-3">
        <div data-forward-preview="" className="max-h-32 overflow-y-auto rounded-md border border-line bg-obsidian/60 p-2 text-sm text-ink/90">
          {message.body || t('forward.attachmentEmbed')}
        </div>
        <label className="text-xs text-mute">
          {t('forward.server')}
          <select className="field mt-1" name="server" value={serverId} onChange={(e) => setServerId(e.target.value)}>
            {servers.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
        </label>
        <label className="text-xs text-mute">
          {t('forward.channel')}
          <select
            className="field mt-1"
            name="channel"
            value={channelId}
            disabled={channels.length === 0}
            onChange={(e) => setChannelId(e.target.value)}
          >
            {channels.length === 0 ? (
              <option value="">{t('forward.noEligibleChannels')}</option>
            ) : (
              channels.map((c) => (
                <option key={c.id} value={c.id}>
                  #{c.name}
                </option>
              ))
            )}
          </select>
        </label>
        <div className="flex justify-end">
          <NeonButton disabled={!channelId || sent} onClick={forward}>
            {sent ? t('forward.forwarded') : t('forward.forward')}
          </NeonButton>
        </div>
      </div>
    </Modal>
  );
}
