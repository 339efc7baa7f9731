import { ImagePlus } from 'lucide-react';
import { useRef, useState, type FormEvent } from 'react';
import { updateMe, uploadFile, useMemberStore } from '../../core';
import { useT } from '../../core/i18n';
import { Avatar } from '../common/Avatar';
import { NeonButton } from '../common/NeonButton';
import { failureText } from './failure';
import { Outcome } from './SettingsDialog';

export function ProfileTab() {
  const t = useT();
  const me = useMemberStore((s) => s.me);
  const [name, setName] = useState(me?.name ?? '');
  const [avatar, setAvatar] = useState(me?.avatarUrl ?? '');
  const [busy, setBusy] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [outcome, setOutcome] = useState({ text: '', ok: true });
  const picker = useRef<HTMLInputElement>(null);

  async function upload(file: File | undefined) {
    if (!file) return;
    setUploading(true);
    setOutcome({ text: '', ok: true });
    try {
      setAvatar((await uploadFile(file, true)).url);
    } catch (e) {
      setOutcome({ text: failureText(e), ok: false });
    } finally {
      setUploading(false);
      if (picker.current) picker.current.value = '';
    }
  }

  async function save(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setOutcome({ text: '', ok: true });
    const before = useMemberStore.getState().me;
    // The server keeps a field it is sent null for; an empty text removes a picture the user cleared.
    const picture = avatar.trim() || (before?.avatarUrl ? '' : null);
    try {
      const answer = await updateMe(name.trim(), picture, null);
      const base = before ?? { id: answer.id, status: 'online' as const, role: 'member' as const, name: '' };
      useMemberStore.getState().setMe({ ...base, name: answer.display_name, avatarUrl: answer.avatar_url });
      setOutcome({ text: t('settings.savedShort'), ok: true });
    } catch (err) {
      setOutcome({ text: failureText(err), ok: false });
    } finally {
      setBusy(false);
    }
  }

  return (
    <form className="space-y-4" onSubmit={save}>
      <div className="flex items-center gap-3">
        <Avatar name={name || me?.name || '?'} url={avatar.trim() || null} size={56} />
        <button
          type="button"
          className="inline-flex items-center gap-1.5 rounded-lg border border-line px-3 py-1.5 text-sm text-mute hover:border-emerald/40 hover:text-ink disabled:opacity-40"
          disabled={uploading}
          onClick={() => picker.current?.click()}
        >
          <ImagePlus size={15} />
          {uploading ? t('settings.uploading') : t('settings.uploadAvatar')}
        </button>
        <input ref={picker} type="file" accept="image/*" hidden data-input="avatar" onChange={(e) => void upload(e.target.files?.[0])} />
      </div>
      <label className="block text-sm text-mute">
        {t('settings.displayName')}
        <input className="field mt-1" name="displayName" value={name} maxLength={64} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="block text-sm text-mute">
        {t('settings.avatarUrl')}
        <input className="field mt-1" name="avatarUrl" placeholder="https://…" value={avatar} onChange={(e) => setAvatar(e.target.value)} />
      </label>
      <NeonButton type="submit" disabled={busy}>
        {busy ? t('settings.saving') : t('settings.saveProfile')}
      </NeonButton>
      <Outcome {...outcome} />
    </form>
  );
}
