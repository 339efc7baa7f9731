import { KeyRound, Trash2 } from 'lucide-react';
import { useEffect, useState, type FormEvent } from 'react';
import {
  deleteCategory,
  deleteChannel,
  listRoles,
  updateCategory,
  updateChannel,
  useServerStore,
  type Role,
} from '../../core';
import { reestablishChannel } from '../../e2ee/conversations';
import { useT, type Translate } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';
import { alertDialog, confirmDialog } from '../common/inPageDialog';
import { reloadChannelTree } from '../shell/operations';
import { ChannelPermissionEditor } from './ChannelPermissionEditor';

export interface ManageTarget {
  kind: 'channel' | 'category';
  id: string;
  name: string;
  roleIds: string[];
  e2ee: boolean;
  /** channels only: the header's line of text */
  topic?: string;
  /** channels: the slow mode interval in seconds (0 = off) */
  slowmodeSeconds?: number;
  voice?: boolean;
}

/** The intervals offered, in seconds; a value set elsewhere is offered as it is. */
export const SLOWMODE_CHOICES = [0, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 21600];

/** "5 s", "2 min", "1 h": the interval in the largest whole unit. */
export function slowmodeLabel(seconds: number, t: Translate): string {
  if (seconds === 0) return t('slowmode.off');
  if (seconds % 3600 === 0) return t('slowmode.hours', { n: seconds / 3600 });
  if (seconds % 60 === 0) return t('slowmode.minutes', { n: seconds / 60 });
  return t('slowmode.seconds', { n: seconds });
}

/** The server's limit for a topic, in characters. */
export const TOPIC_MAX = 1024;

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Name, role visibility, overrides and encryption of one channel or category. */
export function ManageChannelDialog({ target, onClose }: { target: ManageTarget; onClose: () => void }) {
  const t = useT();
  const serverId = useServerStore((s) => s.activeServerId);
  const [name, setName] = useState(target.name);
  const [topic, setTopic] = useState(target.topic ?? '');
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(target.roleIds));
  const [roles, setRoles] = useState<Role[]>([]);
  const [busy, setBusy] = useState(false);
  const [slowmode, setSlowmode] = useState(target.slowmodeSeconds ?? 0);
  const channel = target.kind === 'channel';
  const slowChoices = SLOWMODE_CHOICES.includes(slowmode) ? SLOWMODE_CHOICES : [...SLOWMODE_CHOICES, slowmode].sort((a, b) => a - b);

  useEffect(() => {
    if (serverId) listRoles(serverId).then(setRoles, () => setRoles([]));
  }, [serverId]);

  async function save(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    const changes = { name: name.trim() || target.name, role_ids: [...chosen] };
    try {
      await (channel
        ? updateChannel(target.id, { ...changes, topic: topic.trim() || null, ...(target.voice ? {} : { slowmode_seconds: slowmode }) })
        : updateCategory(target.id, changes));
      await reloadChannelTree(serverId);
      onClose();
    } catch (err) {
      setBusy(false);
      await alertDialog(errorText(err));
    }
  }

  async function remove() {
    if (!(await confirmDialog(t('manageChannel.deleteConfirm', { kind: target.kind }), { danger: true }))) return;
    try {
      await (channel ? deleteChannel(target.id) : deleteCategory(target.id));
      await reloadChannelTree(serverId);
      onClose();
    } catch (err) {
      await alertDialog(errorText(err));
    }
  }

  async function rekey() {
    if (!(await confirmDialog(t('manageChannel.rekeyConfirm')))) return;
    const outcome = await reestablishChannel(target.id);
    await alertDialog('error' in outcome ? outcome.error : t(outcome.text));
    if (outcome.ok) onClose();
  }

  const toggle = (id: string) => {
    const next = new Set(chosen);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setChosen(next);
  };

  return (
    <Modal title={t(channel ? 'manageChannel.titleChannel' : 'manageChannel.titleCategory')} onClose={onClose} width={560}>
      <form onSubmit={save} className="space-y-4" data-dialog="manage-channel" data-kind={target.kind}>
        <label className="block space-y-1">
          <span className="text-xs font-semibold uppercase tracking-wider text-mute">{t('manageChannel.name')}</span>
          <input className="field" name="name" maxLength={100} value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        {channel && (
          <label className="block space-y-1">
            <span className="text-xs font-semibold uppercase tracking-wider text-mute">{t('manageChannel.topic')}</span>
            <input
              className="field"
              name="topic"
              maxLength={TOPIC_MAX}
              placeholder={t('manageChannel.topicPlaceholder')}
              value={topic}
              onChange={(e) => setTopic(e.target.value.replace(/[\r\n\t]+/g, ' '))}
            />
            <span className="block text-xs text-mute">{t('manageChannel.topicHint')}</span>
          </label>
        )}
        {channel && !target.voice && (
          <label className="block space-y-1">
            <span className="text-xs font-semibold uppercase tracking-wider text-mute">{t('slowmode.label')}</span>
            <select className="field" name="slowmode" value={slowmode} onChange={(e) => setSlowmode(Number(e.target.value))}>
              {slowChoices.map((s) => (
                <option key={s} value={s}>
                  {slowmodeLabel(s, t)}
                </option>
              ))}
            </select>
            <span className="block text-xs text-mute">{t('slowmode.hint')}</span>
          </label>
        )}
        <section className="space-y-1">
          <h4 className="text-xs font-semibold uppercase tracking-wider text-mute">{t('manageChannel.visibleToRoles')}</h4>
          <p className="text-xs text-mute">{t(channel ? 'manageChannel.visibilityHint' : 'manageChannel.visibilityHintCategory')}</p>
          {roles.length === 0 ? (
            <p className="text-sm text-mute">{t('manageChannel.noRoles')}</p>
          ) : (
            <div className="grid grid-cols-2 gap-1">
              {roles.map((r) => (
                <label key={r.id} data-visible-role={r.name} className="flex items-center gap-2 text-sm">
                  <input type="checkbox" checked={chosen.has(r.id)} onChange={() => toggle(r.id)} />
                  {r.name}
                </label>
              ))}
            </div>
          )}
        </section>
        {channel && serverId && <ChannelPermissionEditor channelId={target.id} serverId={serverId} />}
        {channel && target.e2ee && (
          <section className="space-y-2 rounded-lg border border-emerald/30 p-3" data-section="encryption">
            <h4 className="text-xs font-semibold uppercase tracking-wider text-mute">{t('manageChannel.encryption')}</h4>
            <p className="text-xs text-mute">{t('manageChannel.encryptionHint')}</p>
            <button type="button" data-action="reestablish" className="flex items-center gap-2 rounded-lg border border-line px-3 py-1.5 text-sm hover:bg-white/5" onClick={() => void rekey()}>
              <KeyRound size={14} />
              {t('manageChannel.reestablish')}
            </button>
          </section>
        )}
        <div className="flex items-center gap-2">
          <NeonButton type="submit" className="flex-1" disabled={busy}>
            {busy ? t('manageChannel.saving') : t('manageChannel.save')}
          </NeonButton>
          <button
            type="button"
            data-action="delete"
            className="icon-btn h-9 w-9 border border-danger/50 text-danger hover:bg-danger/10"
            aria-label={t('common.delete')}
            title={t('common.delete')}
            onClick={() => void remove()}
          >
            <Trash2 size={16} />
          </button>
        </div>
      </form>
    </Modal>
  );
}
