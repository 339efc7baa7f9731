import { Trash2, Upload } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { addEmoji, deleteEmoji, listEmoji, uploadFile, useEmojiStore, useServerStore, type CustomEmoji } from '../../core';
import { useT } from '../../core/i18n';
import { NeonButton } from '../common/NeonButton';
import { safeUrl } from '../message/format';
import { emojiName } from './emojiRules';
import type { TabProps } from './ServerSettingsDialog';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The server's custom emoji: add by name and picture address (or upload), delete. */
export function EmojiTab({ server }: TabProps) {
  const t = useT();
  const [list, setList] = useState<CustomEmoji[]>([]);
  const [name, setName] = useState('');
  const [url, setUrl] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [uploading, setUploading] = useState(false);
  const file = useRef<HTMLInputElement>(null);

  const reload = useCallback(async () => {
    const fresh = await listEmoji(server.id).catch((): CustomEmoji[] | null => null);
    if (!fresh) return;
    setList(fresh);
    if (useServerStore.getState().activeServerId === server.id) useEmojiStore.getState().setEmoji(fresh);
  }, [server.id]);
  useEffect(() => void reload(), [reload]);

  async function add(e: FormEvent) {
    e.preventDefault();
    setError('');
    const clean = emojiName(name);
    if (!clean) return setError(t('serverSettings.emojiNameInvalid'));
    if (!safeUrl(url)) return setError(t('serverSettings.emojiUrlInvalid'));
    setBusy(true);
    try {
      await addEmoji(server.id, clean, url.trim());
      setName('');
      setUrl('');
      await reload();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="space-y-4">
      <p className="text-sm text-mute">
        {t('serverSettings.emojiIntroBefore')}
        <code className="rounded bg-white/5 px-1 text-emerald">:name:</code>
        {t('serverSettings.emojiIntroAfter')}
      </p>
      <form onSubmit={add} className="space-y-2" data-form="emoji">
        <div className="flex items-center gap-1">
          <span className="text-mute">:</span>
          <input className="field" name="emojiName" maxLength={32} placeholder={t('serverSettings.emojiNamePlaceholder')} value={name} onChange={(e) => setName(e.target.value)} />
          <span className="text-mute">:</span>
        </div>
        <div className="flex gap-2">
          <input className="field" name="emojiUrl" placeholder={t('serverSettings.emojiUrlPlaceholder')} value={url} onChange={(e) => setUrl(e.target.value)} />
          <button
            type="button"
            className="icon-btn h-auto w-10 shrink-0 border border-line"
            aria-label={t('serverSettings.uploadPicture')}
            title={t('serverSettings.uploadPicture')}
            disabled={uploading}
            onClick={() => file.current?.click()}
          >
            <Upload size={15} className={uploading ? 'animate-pulse' : ''} />
          </button>
          <input
            ref={file}
            type="file"
            accept="image/*"
            name="emojiFile"
            className="hidden"
            onChange={(e) => {
              const f = e.target.files?.[0];
              e.target.value = '';
              if (!f) return;
              setUploading(true);
              // The server keeps an emoji's picture only as one of its own uploads, by its path.
              uploadFile(f, true)
                .then((a) => setUrl(a.url))
                .catch((err) => setError(errorText(err)))
                .finally(() => setUploading(false));
            }}
          />
        </div>
        {safeUrl(url) && <img data-preview="emoji" src={safeUrl(url)!} alt="" className="h-8 w-8 object-contain" />}
        {error && (
          <p role="alert" className="text-sm text-danger">
            {error}
          </p>
        )}
        <NeonButton type="submit" disabled={busy}>
          {busy ? t('serverSettings.emojiAdding') : t('serverSettings.emojiAdd')}
        </NeonButton>
      </form>
      {list.length === 0 ? (
        <p className="text-sm text-mute">{t('serverSettings.emojiEmpty')}</p>
      ) : (
        <ul className="grid grid-cols-2 gap-2" data-list="emoji">
          {list.map((e) => (
            <li key={e.id} data-emoji={e.name} className="flex items-center gap-2 rounded-lg border border-line px-2 py-1.5">
              <img src={e.url} alt="" className="h-6 w-6 object-contain" />
              <span className="flex-1 truncate font-mono text-sm">:{e.name}:</span>
              <button
                type="button"
                className="icon-btn hover:text-danger"
                aria-label={t('common.delete')}
                onClick={() => void deleteEmoji(server.id, e.id).catch(() => {}).then(reload)}
              >
                <Trash2 size={14} />
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
