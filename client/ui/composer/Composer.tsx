import * as Menu from '@radix-ui/react-dropdown-menu';
import { ImagePlus, LayoutTemplate, Paperclip, FileText, Plus, Send, Smile, X } from 'lucide-react';
import { useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { uploadFile, useEmojiStore, useReplyStore, useSpellcheckStore, type Attachment, type Embed } from '../../core';
import { useT } from '../../core/i18n';
import { safeUrl, stripBold } from '../message/format';
import { alertDialog } from '../common/inPageDialog';
import { useEscape } from '../common/useEscape';
import { useNarrow } from '../common/useNarrow';
import { EmbedBuilder } from './EmbedBuilder';
import { GifPicker } from './GifPicker';
import { COMPOSER_EMOJI, gifsConfigured, insertToken } from './logic';

export const COLLAPSE_TOOLS_BELOW_PX = 480;

export interface ReplyTarget {
  id: string;
  authorName: string;
  body: string;
}

export interface ComposerProps {
  channelName: string;
  encrypted: boolean;
  /** may answer false (now or later) when nothing went out; the typed text then comes back */
  onSend: (text: string, attachments: Attachment[], embeds: Embed[]) => void | boolean | Promise<boolean>;
  /** the host's own reply slot; without it the reply store is used */
  replySlot?: { target: ReplyTarget | null; clear: () => void };
  placeholder?: string;
}

/** The input line under a message list. It only collects; its host decides how to send. */
export function Composer({ channelName, encrypted, onSend, replySlot, placeholder }: ComposerProps) {
  const t = useT();
  const storeReply = useReplyStore((s) => s.replyTo);
  const setStoreReply = useReplyStore((s) => s.setReplyTo);
  const reply = replySlot ? replySlot.target : storeReply;
  const clearReply = replySlot ? replySlot.clear : () => setStoreReply(null);
  const spellcheck = useSpellcheckStore((s) => s.spellcheck);
  const emojiList = useEmojiStore((s) => s.list);

  const [text, setText] = useState('');
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [embeds, setEmbeds] = useState<Embed[]>([]);
  const [uploading, setUploading] = useState(false);
  const [open, setOpen] = useState<'emoji' | 'gif' | 'embed' | null>(null);
  useEscape(open === 'emoji', () => setOpen(null));
  const fileInput = useRef<HTMLInputElement>(null);
  const imageInput = useRef<HTMLInputElement>(null);

  const send = () => {
    const trimmed = text.trim();
    if (!trimmed && attachments.length === 0 && embeds.length === 0) return;
    const result = onSend(trimmed, attachments, embeds);
    setText('');
    setAttachments([]);
    setEmbeds([]);
    const restore = () => setText((now) => (now === '' ? trimmed : now));
    if (result === false) restore();
    else if (result instanceof Promise) void result.then((ok) => ok === false && restore(), () => {});
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };

  const upload = async (files: FileList | null, image: boolean) => {
    const list = files ? Array.from(files) : [];
    if (list.length > 0) {
      setUploading(true);
      try {
        for (const f of list) {
          const a = await uploadFile(f, image);
          setAttachments((xs) => [...xs, a]);
        }
      } catch (e) {
        void alertDialog(e instanceof Error && e.message ? e.message : t('composer.uploadFailed'));
      }
      setUploading(false);
    }
    if (fileInput.current) fileInput.current.value = '';
    if (imageInput.current) imageInput.current.value = '';
  };

  const insert = (token: string) => setText((x) => insertToken(x, token));

  // Below this width the four tools fold into one menu so the text box keeps a usable width.
  const row = useRef<HTMLDivElement>(null);
  const narrow = useNarrow(row, COLLAPSE_TOOLS_BELOW_PX);
  const tools: [string, ReactNode, () => void][] = [
    [t('composer.attachFile'), <Paperclip size={18} />, () => fileInput.current?.click()],
    [t('composer.uploadImage'), <ImagePlus size={18} />, () => imageInput.current?.click()],
    ...(gifsConfigured()
      ? ([[t('composer.gif'), <span className="font-stat text-xs font-bold">GIF</span>, () => setOpen('gif')]] as [string, ReactNode, () => void][])
      : []),
    [t('composer.richEmbed'), <LayoutTemplate size={18} />, () => setOpen('embed')],
  ];

  return (
    <div data-composer="" className="relative shrink-0 border-t border-line bg-panel/80 px-4 py-3">
      {reply && (
        <div data-reply-banner="" className="mb-2 flex items-center gap-2 rounded-md border-l-2 border-emerald bg-card px-3 py-1.5 text-xs">
          <span className="text-mute">{t('composer.replyingTo')}</span>
          <span className="font-semibold text-ink">{reply.authorName}</span>
          <span className="min-w-0 flex-1 truncate text-mute">{stripBold(reply.body)}</span>
          <button type="button" className="icon-btn h-6 w-6" aria-label={t('common.close')} onClick={clearReply}>
            <X size={14} />
          </button>
        </div>
      )}
      {(attachments.length > 0 || embeds.length > 0 || uploading) && (
        <div data-pending-tray="" className="mb-2 flex flex-wrap items-center gap-2">
          {attachments.map((a, i) => {
            const src = a.content_type.startsWith('image/') ? safeUrl(a.url) : null;
            return (
              <div key={'a' + i} data-pending-attachment={a.name} className="relative flex items-center gap-1 rounded-md border border-line bg-card p-1 text-xs">
                {src ? <img src={src} alt={a.name} className="h-14 w-14 rounded object-cover" /> : (
                  <>
                    <FileText size={16} className="text-mute" />
                    <span className="max-w-[10rem] truncate">{a.name}</span>
                  </>
                )}
                <button
                  type="button"
                  className="icon-btn h-5 w-5"
                  aria-label={t('common.delete')}
                  onClick={() => setAttachments((xs) => xs.filter((_, j) => j !== i))}
                >
                  <X size={12} />
                </button>
              </div>
            );
          })}
          {embeds.map((e, i) => (
            <div key={'e' + i} data-pending-embed="" className="flex items-center gap-2 rounded-md border border-line bg-card px-2 py-1 text-xs">
              <span className="font-semibold">{e.title || t('composer.embedTitle')}</span>
              <span className="max-w-[12rem] truncate text-mute">{e.description || t('composer.embedText')}</span>
              <button
                type="button"
                className="icon-btn h-5 w-5"
                aria-label={t('common.delete')}
                onClick={() => setEmbeds((xs) => xs.filter((_, j) => j !== i))}
              >
                <X size={12} />
              </button>
            </div>
          ))}
          {uploading && <span className="text-xs text-mute">{t('composer.uploading')}</span>}
        </div>
      )}
      {open === 'emoji' && (
        <div
          data-emoji-picker=""
          className="absolute bottom-full left-4 z-40 mb-1 w-72 rounded-lg border border-line bg-popover p-2 shadow-xl"
          onPointerLeave={() => setOpen(null)}
        >
          <div className="flex flex-wrap gap-1">
            {COMPOSER_EMOJI.map((e) => (
              <button key={e} type="button" className="rounded px-1.5 py-0.5 text-lg hover:bg-white/10" onClick={() => insert(e)}>
                {e}
              </button>
            ))}
          </div>
          {emojiList.length > 0 && (
            <>
              <div className="my-2 border-t border-line" />
              <div className="menu-caption">{t('composer.serverEmoji')}</div>
              <div className="flex flex-wrap gap-1">
                {emojiList.map((e) => {
                  const src = safeUrl(e.url);
                  return (
                    <button
                      key={e.id}
                      type="button"
                      title={`:${e.name}:`}
                      data-server-emoji={e.name}
                      className="rounded p-1 hover:bg-white/10"
                      onClick={() => insert(`:${e.name}:`)}
                    >
                      {src ? <img src={src} alt={`:${e.name}:`} className="h-6 w-6 object-contain" /> : `:${e.name}:`}
                    </button>
                  );
                })}
              </div>
            </>
          )}
        </div>
      )}
      <div ref={row} className="flex items-center gap-1">
        <IconButton label={t('composer.emoji')} onClick={() => setOpen((o) => (o === 'emoji' ? null : 'emoji'))}>
          <Smile size={18} />
        </IconButton>
        {!encrypted && (
          <>
            {narrow ? (
              <Menu.Root>
                <Menu.Trigger data-composer-tools="" className="icon-btn h-9 w-9 shrink-0" aria-label={t('composer.moreTools')} title={t('composer.moreTools')}>
                  <Plus size={18} />
                </Menu.Trigger>
                <Menu.Portal>
                  <Menu.Content className="menu" side="top" align="start" sideOffset={6}>
                    {tools.map(([label, icon, run]) => (
                      <Menu.Item key={label} className="menu-item" onSelect={run}>
                        {icon}
                        {label}
                      </Menu.Item>
                    ))}
                  </Menu.Content>
                </Menu.Portal>
              </Menu.Root>
            ) : (
              tools.map(([label, icon, run]) => (
                <IconButton key={label} label={label} onClick={run}>
                  {icon}
                </IconButton>
              ))
            )}
            <input ref={fileInput} type="file" multiple hidden data-input="file" onChange={(e) => void upload(e.target.files, false)} />
            <input
              ref={imageInput}
              type="file"
              accept="image/*"
              multiple
              hidden
              data-input="image"
              onChange={(e) => void upload(e.target.files, true)}
            />
          </>
        )}
        <input
          data-composer-input=""
          className="field min-w-0 flex-1"
          value={text}
          placeholder={placeholder ?? t('composer.message', { channel: channelName })}
          spellCheck={spellcheck}
          autoCorrect={spellcheck ? 'on' : 'off'}
          autoCapitalize="sentences"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
        />
        <IconButton label={t('composer.send')} onClick={send}>
          <Send size={18} />
        </IconButton>
      </div>
      {open === 'gif' && <GifPicker onPick={(a) => setAttachments((xs) => [...xs, a])} onClose={() => setOpen(null)} />}
      {open === 'embed' && <EmbedBuilder onAdd={(e) => setEmbeds((xs) => [...xs, e])} onClose={() => setOpen(null)} />}
    </div>
  );
}

function IconButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" aria-label={label} title={label} className="icon-btn h-9 w-9 shrink-0" onClick={onClick}>
      {children}
    </button>
  );
}



