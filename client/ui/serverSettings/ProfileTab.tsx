import { Upload } from 'lucide-react';
import { useRef, useState, type FormEvent } from 'react';
import { deleteServer, updateServer, uploadFile, useServerStore } from '../../core';
import { useT } from '../../core/i18n';
import { NeonButton } from '../common/NeonButton';
import { reloadServers } from '../shell/operations';
import { safeCssUrl } from '../stage/background';
import type { TabProps } from './ServerSettingsDialog';
import { alertDialog, promptDialog } from '../common/inPageDialog';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const orNull = (s: string) => (s.trim() === '' ? null : s.trim());

/** A picture address with an upload button that fills it in. */
function PictureField({
  name,
  label,
  value,
  onChange,
  onError,
}: {
  name: string;
  label: string;
  value: string;
  onChange: (v: string) => void;
  onError: (text: string) => void;
}) {
  const t = useT();
  const file = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  return (
    <label className="block space-y-1">
      <span className="text-xs font-semibold uppercase tracking-wider text-mute">{label}</span>
      <div className="flex gap-2">
        <input className="field" name={name} placeholder={t('serverSettings.chatBgPlaceholder')} value={value} onChange={(e) => onChange(e.target.value)} />
        <button
          type="button"
          className="icon-btn h-auto w-10 shrink-0 border border-line"
          aria-label={t('serverSettings.uploadPicture')}
          title={t('serverSettings.uploadPicture')}
          disabled={busy}
          onClick={() => file.current?.click()}
        >
          <Upload size={15} className={busy ? 'animate-pulse' : ''} />
        </button>
        <input
          ref={file}
          type="file"
          accept="image/*"
          name={name + 'File'}
          className="hidden"
          onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = '';
            if (!f) return;
            setBusy(true);
            uploadFile(f, true)
              // The server keeps its pictures only as its own uploads, by their path.
              .then((a) => onChange(a.url))
              .catch((err) => onError(errorText(err)))
              .finally(() => setBusy(false));
          }}
        />
      </div>
    </label>
  );
}

/** Name, icon, banner and chat background; the owner's danger zone. */
export function ProfileTab({ server, onClose }: TabProps) {
  const t = useT();
  const owner = useServerStore((s) => s.perms?.owner === true);
  const [name, setName] = useState(server.name);
  const [icon, setIcon] = useState(server.iconUrl ?? '');
  const [banner, setBanner] = useState(server.bannerUrl ?? '');
  const [chatBg, setChatBg] = useState(server.chatBgUrl ?? '');
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState('');

  async function save(e: FormEvent) {
    e.preventDefault();
    setBusy(true);
    setStatus('');
    try {
      await updateServer(server.id, {
        name: name.trim() || server.name,
        icon_url: orNull(icon),
        banner_url: orNull(banner),
        chat_bg_url: orNull(chatBg),
      });
      await reloadServers();
      setStatus(t('serverSettings.saved'));
    } catch (err) {
      setStatus(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function remove() {
    const answer = await promptDialog(t('serverSettings.deleteConfirmPrompt', { name: server.name }));
    if (answer === null) return;
    if (answer.trim() !== server.name.trim()) {
      await alertDialog(t('serverSettings.deleteNameMismatch'));
      return;
    }
    try {
      await deleteServer(server.id);
      useServerStore.getState().removeServer(server.id);
      await reloadServers().catch(() => {});
      onClose();
    } catch (err) {
      await alertDialog(errorText(err));
    }
  }

  const preview = chatBg.trim() ? safeCssUrl(chatBg) : null;
  return (
    <div className="space-y-5">
      <form onSubmit={save} className="space-y-3" data-form="server-profile">
        <label className="block space-y-1">
          <span className="text-xs font-semibold uppercase tracking-wider text-mute">{t('serverSettings.serverNameLabel')}</span>
          <input className="field" name="serverName" maxLength={100} value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <PictureField name="iconUrl" label={t('serverSettings.iconLabel')} value={icon} onChange={setIcon} onError={setStatus} />
        <PictureField name="bannerUrl" label={t('serverSettings.bannerLabel')} value={banner} onChange={setBanner} onError={setStatus} />
        <PictureField name="chatBgUrl" label={t('serverSettings.chatBgLabel')} value={chatBg} onChange={setChatBg} onError={setStatus} />
        {chatBg.trim() !== '' && (
          <div data-preview="chat-bg" className="h-24 rounded-lg border border-line bg-cover bg-center" style={preview ? { backgroundImage: preview } : undefined} />
        )}
        <p className="text-xs text-mute">{t('serverSettings.chatBgHint')}</p>
        <div className="flex items-center gap-3">
          <NeonButton type="submit" disabled={busy}>
            {busy ? t('serverSettings.saving') : t('serverSettings.save')}
          </NeonButton>
          {status && (
            <span role="status" className="text-sm text-mute">
              {status}
            </span>
          )}
        </div>
      </form>
      {owner && (
        <section className="space-y-2 rounded-lg border border-danger/40 bg-danger/5 p-3" data-section="danger">
          <h4 className="text-sm font-semibold text-danger">{t('serverSettings.dangerZone')}</h4>
          <p className="text-xs text-mute">{t('serverSettings.dangerZoneHint')}</p>
          <button
            type="button"
            data-action="delete-server"
            className="rounded-lg border border-danger/60 px-3 py-1.5 text-sm font-semibold text-danger hover:bg-danger/10"
            onClick={() => void remove()}
          >
            {t('serverSettings.deleteServer')}
          </button>
        </section>
      )}
    </div>
  );
}
