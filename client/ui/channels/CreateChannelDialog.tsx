import { Folder, Hash, Volume2 } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { UNCATEGORISED_GROUP_ID, createCategory, createChannel, useChannelStore, useServerStore } from '../../core';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';
import { foundChannelGroup } from '../../e2ee/conversations';
import { reloadChannelTree } from '../shell/operations';

type Kind = 'text' | 'voice' | 'category';

/** Creates a text channel, a voice channel or a category on the active server. */
export function CreateChannelDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  const [kind, setKind] = useState<Kind>('text');
  const [name, setName] = useState('');
  const [e2ee, setE2ee] = useState(false);
  const groups = useChannelStore((s) => s.groups);
  const categories = groups.filter((g) => g.id !== UNCATEGORISED_GROUP_ID);
  // The category of the channel being read is where a new one most likely belongs.
  const [categoryId, setCategoryId] = useState(() => {
    const { groups, activeChannelId } = useChannelStore.getState();
    const home = groups.find((g) => g.id !== UNCATEGORISED_GROUP_ID && g.channels.some((c) => c.id === activeChannelId));
    return home?.id ?? '';
  });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  async function submit(e: FormEvent) {
    e.preventDefault();
    const serverId = useServerStore.getState().activeServerId;
    if (!name.trim() || busy || !serverId) return;
    setBusy(true);
    setError('');
    let opened = '';
    try {
      if (kind === 'category') {
        await createCategory(serverId, name.trim());
      } else {
        // Only a text channel can be encrypted, whatever the box said before the kind changed.
        const encrypted = kind === 'text' && e2ee;
        const channel = await createChannel(serverId, { name: name.trim(), kind, e2ee: encrypted, category_id: categoryId || null });
        // This device founds the group; created while encryption still loads, it does so once loaded.
        if (encrypted) await foundChannelGroup(channel.id, serverId);
        opened = kind === 'text' ? channel.id : '';
      }
      await reloadChannelTree(serverId);
      if (opened) useChannelStore.getState().setActiveChannel(opened);
      onClose();
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      setBusy(false);
    }
  }

  const kinds = [
    ['text', Hash, 'createChannel.typeText'],
    ['voice', Volume2, 'createChannel.typeVoice'],
    ['category', Folder, 'createChannel.typeCategory'],
  ] as const;
  const placeholder =
    kind === 'text'
      ? t('createChannel.placeholderText')
      : kind === 'voice'
        ? t('createChannel.placeholderVoice')
        : t('createChannel.placeholderCategory');
  return (
    <Modal title={t('createChannel.title')} onClose={onClose}>
      <form onSubmit={submit} className="space-y-3" data-dialog="create-channel">
        <div className="grid grid-cols-3 gap-2" role="radiogroup">
          {kinds.map(([k, Icon, label]) => (
            <button
              key={k}
              type="button"
              role="radio"
              aria-checked={kind === k}
              data-kind={k}
              onClick={() => setKind(k)}
              className={
                'flex flex-col items-center gap-1 rounded-lg border px-2 py-3 text-sm transition ' +
                (kind === k ? 'border-emerald/60 bg-emerald/10 text-emerald' : 'border-line text-mute hover:text-ink')
              }
            >
              <Icon size={18} />
              {t(label)}
            </button>
          ))}
        </div>
        <input className="field" name="channelName" autoFocus maxLength={100} placeholder={placeholder} value={name} onChange={(e) => setName(e.target.value)} />
        {kind !== 'category' && categories.length > 0 && (
          <label className="block text-sm text-mute">
            {t('createChannel.category')}
            <select className="field mt-1" name="category" value={categoryId} onChange={(e) => setCategoryId(e.target.value)}>
              <option value="">{t('createChannel.noCategory')}</option>
              {categories.map((g) => (
                <option key={g.id} value={g.id}>
                  {g.label}
                </option>
              ))}
            </select>
          </label>
        )}
        {kind === 'text' && (
          <div>
            <label className="flex items-center gap-2 text-sm text-ink">
              <input type="checkbox" name="e2ee" checked={e2ee} onChange={(e) => setE2ee(e.target.checked)} className="accent-[rgb(var(--c-emerald))]" />
              {t('createChannel.e2ee')}
            </label>
            <p data-e2ee-hint="" className="mt-1 pl-6 text-xs text-mute">
              {t('createChannel.e2eeHint')}
            </p>
          </div>
        )}
        {error && <p role="alert" className="text-sm text-danger">{error}</p>}
        <NeonButton type="submit" className="w-full" disabled={busy || !name.trim()}>
          {busy ? t('createChannel.creating') : kind === 'category' ? t('createChannel.createCategory') : t('createChannel.createChannel')}
        </NeonButton>
      </form>
    </Modal>
  );
}
