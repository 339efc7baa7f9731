import { CornerUpLeft, Languages, MessageSquare, MoreHorizontal, Paperclip, Pin, Reply, Smile } from 'lucide-react';
import { memo, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  clockTime,
  isEncryptedChannel,
  useBlockStore,
  useChannelStore,
  useEmojiStore,
  useMemberStore,
  useServerConfigStore,
  useTranslationTargetStore,
  type Embed,
  type MessageEntry,
} from '../../core';
import { useLanguage, useT } from '../../core/i18n';
import { isLocked, lockedReason } from '../../e2ee/conversations';
import { Avatar } from '../common/Avatar';
import { confirmDialog } from '../common/inPageDialog';
import { useEscape } from '../common/useEscape';
import { useMemberCardStore } from '../members/cardStore';
import { EmbedView, formatSize, safeUrl, stripBold } from './format';
import { FormattedBody } from './markdown';
import { languageLabel, onDeviceTranslationAvailable, translateMessage, type Translation } from './translation';

export const QUICK_REACTIONS = ['👍', '❤️', '😂', '🔥', '⚔️', '🛡️', '✅', '🎉'] as const;

export interface MessageActions {
  onReply?: (m: MessageEntry) => void;
  onReact?: (m: MessageEntry, emoji: string) => void;
  onPin?: (m: MessageEntry) => void;
  onDelete?: (m: MessageEntry) => void;
  onEdit?: (m: MessageEntry, text: string) => void;
  onThread?: (m: MessageEntry) => void;
  onForward?: (m: MessageEntry) => void;
}

export interface MessageItemProps extends MessageActions {
  message: MessageEntry;
  mine: boolean;
  canManage: boolean;
  /** set while a host scrolls to this message */
  highlighted?: boolean;
}

/**
 * Where the event card comes from; the events screen registers it. `reads` tells whether the card
 * draws the message's first embed itself (the event's details), so it is not drawn twice.
 */
export interface EventCardRenderer {
  render(eventId: string, embed: Partial<Embed> | undefined): ReactNode;
  reads(embed: Partial<Embed> | undefined): boolean;
}
let eventCard: EventCardRenderer | null = null;
export function setEventCardRenderer(renderer: EventCardRenderer | null): void {
  eventCard = renderer;
}

const touchDevice = () =>
  typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia('(hover: none)').matches;

function platformLanguage(): string {
  const lang = typeof navigator !== 'undefined' ? navigator.language || '' : '';
  return lang.split('-')[0].toLowerCase();
}

interface TranslationState {
  result: Translation | null;
  showOriginal: boolean;
  running: boolean;
  noResult: boolean;
}
const IDLE: TranslationState = { result: null, showOriginal: false, running: false, noResult: false };

function useTranslation(body: string, target: string, encrypted: boolean, available: boolean) {
  const [state, setState] = useState<TranslationState>(IDLE);
  const generation = useRef(0);

  // Automatic: the body, target or encryption changed. A superseded run's answer is dropped.
  useEffect(() => {
    generation.current += 1;
    setState(IDLE);
    if (!target || !body || !available) return;
    let cancelled = false;
    setState({ ...IDLE, running: true });
    void translateMessage(body, target, encrypted).then((result) => {
      if (!cancelled) setState((s) => ({ ...s, result, running: false }));
    });
    return () => {
      cancelled = true;
    };
  }, [body, target, encrypted, available]);

  const request = () => {
    if (state.running || state.result) {
      setState((s) => ({ ...s, showOriginal: !s.showOriginal }));
      return;
    }
    const to = target || platformLanguage() || 'en';
    const mine = generation.current;
    setState((s) => ({ ...s, running: true, noResult: false }));
    void translateMessage(body, to, encrypted).then((result) => {
      if (generation.current !== mine) return;
      setState((s) => ({ ...s, result, running: false, showOriginal: false, noResult: result === null }));
    });
  };
  return { state, request };
}

function MessageItemView({ message: m, mine, canManage, highlighted, ...act }: MessageItemProps) {
  const t = useT();
  const [lang] = useLanguage();
  const roleColor = useMemberStore((s) => s.members.find((x) => x.id === m.authorId)?.roleColor ?? null);
  const emoji = useEmojiStore((s) => s.map);
  const target = useTranslationTargetStore((s) => s.target);
  const activeEncrypted = useChannelStore((s) => (s.activeChannelId ? isEncryptedChannel(s.activeChannelId) : false));
  // A message that came as ciphertext is encrypted text wherever it is shown (a thread panel may
  // stay open on an encrypted channel while a plain one is active): it never goes to the server.
  const encrypted = activeEncrypted || m.ciphertext !== null;
  // Plain text goes to the server's translator, so without one there is nothing to offer; encrypted
  // text is translated on the device, or the message says this device cannot.
  const serverTranslator = useServerConfigStore((s) => s.config?.translator !== false);
  const canTranslate = encrypted || serverTranslator;
  const { state: tr, request: translate } = useTranslation(m.body, target, encrypted, canTranslate);

  const [hover, setHover] = useState(false);
  const [toggle, setToggle] = useState(false);
  const [palette, setPalette] = useState(false);
  const [more, setMore] = useState(false);
  const touch = touchDevice();
  const closeAll = () => {
    setToggle(false);
    setPalette(false);
    setMore(false);
  };
  useEscape(toggle || palette || more, closeAll);
  const tool = (fn: () => void) => () => {
    setToggle(false);
    fn();
  };

  const showToolbar = touch ? toggle : hover || palette || more;
  const shownBody = tr.result && !tr.showOriginal ? tr.result.text : m.body;
  const nameColor = roleColor ?? (m.authorRole === 'founder' ? 'rgb(var(--c-gold))' : undefined);
  const reactions = m.reactions ?? [];
  const canDelete = !!act.onDelete && (mine || canManage);

  const [editing, setEditing] = useState(false);
  const edit = () => {
    setMore(false);
    setEditing(true);
  };
  const finishEdit = (answer: string | null) => {
    setEditing(false);
    if (answer && answer.trim() && answer !== m.body) act.onEdit?.(m, answer);
  };
  const copy = () => {
    setMore(false);
    void navigator.clipboard?.writeText(m.body).catch(() => {});
  };
  const react = (e: string) => {
    setPalette(false);
    act.onReact?.(m, e);
  };

  const toolbar = showToolbar && (
        <div
          role="toolbar"
          data-toolbar=""
          // On touch screens the bar takes its own line under the message instead of covering the text.
          className={
            'z-40 flex w-fit items-center gap-0.5 rounded-md border border-line bg-popover p-0.5 shadow-lg ' +
            (touch ? 'relative mt-1' : 'absolute -top-3 right-3')
          }
        >
          {act.onReply && (
            <ToolButton label={t('message.reply')} onClick={tool(() => act.onReply?.(m))}>
              <Reply size={15} />
            </ToolButton>
          )}
          {act.onThread && (
            <ToolButton label={t('message.replyInThread')} onClick={tool(() => act.onThread?.(m))}>
              <MessageSquare size={15} />
            </ToolButton>
          )}
          <ToolButton label={t('message.react')} onClick={tool(() => { setMore(false); setPalette((p) => !p); })}>
            <Smile size={15} />
          </ToolButton>
          {canTranslate && (
            <ToolButton label={t('message.translate')} onClick={tool(translate)}>
              <Languages size={15} className={tr.result ? 'text-emerald' : undefined} />
            </ToolButton>
          )}
          {canManage && act.onPin && (
            <ToolButton label={m.pinned ? t('message.unpin') : t('message.pin')} onClick={tool(() => act.onPin?.(m))}>
              <Pin size={15} className={m.pinned ? 'text-emerald' : undefined} />
            </ToolButton>
          )}
          <ToolButton label={t('message.more')} onClick={tool(() => { setPalette(false); setMore((v) => !v); })}>
            <MoreHorizontal size={15} />
          </ToolButton>
        </div>
  );

  return (
    <div
      id={'msg-' + m.id}
      data-message={m.id}
      data-highlighted={highlighted ? 'true' : undefined}
      className={
        'group relative flex gap-3 rounded-lg px-4 py-2 transition-colors duration-300 ' +
        (touch ? 'pr-10 ' : '') + // room for the actions button
        (highlighted ? 'bg-emerald/15 ring-1 ring-emerald/50' : 'hover:bg-white/[0.03]')
      }
      onPointerEnter={(e) => e.pointerType !== 'touch' && setHover(true)}
      onPointerLeave={() => setHover(false)}
    >
      <div className="pt-0.5">
        <Avatar name={m.authorName} status="online" size={40} />
      </div>
      <div className="min-w-0 flex-1">
        {m.replyToAuthor && (
          <div data-reply-quote="" className="mb-0.5 flex items-center gap-1.5 text-xs text-mute">
            <CornerUpLeft size={12} />
            <span className="font-semibold text-ink/80">{m.replyToAuthor}</span>
            {m.replyGone ? (
              <span data-reply-gone="" className="truncate italic">{t('message.replyGone')}</span>
            ) : (
              <span className="truncate">{stripBold(m.replyToBody ?? '') || t('message.replyFallback')}</span>
            )}
          </div>
        )}
        <div className="flex flex-wrap items-baseline gap-2">
          <button
            type="button"
            data-author=""
            className="font-semibold hover:underline"
            style={{ color: nameColor }}
            onClick={() => useMemberCardStore.getState().openProfile(m.authorId)}
            onContextMenu={(e) => {
              e.preventDefault();
              useMemberCardStore.getState().openMenu(m.authorId, e.clientX, e.clientY);
            }}
          >
            {m.authorName}
          </button>
          {m.authorRole === 'founder' && (
            <span className="rounded border border-gold/50 bg-gold/10 px-1 text-[10px] font-bold uppercase tracking-wider text-gold">
              {t('message.roleFounder')}
            </span>
          )}
          <span data-time="" className="font-stat text-xs text-mute">{clockTime(m.createdAt, lang)}</span>
          {m.edited && (
            <span data-edited="" className="text-[11px] text-mute">
              {t('message.edited')}
            </span>
          )}
          {m.pinned && (
            <span data-pinned="" className="inline-flex items-center gap-1 text-[11px] text-emerald">
              <Pin size={11} />
              {t('message.pinned')}
            </span>
          )}
        </div>
        {editing ? (
          <InlineEditor initial={m.body} onDone={finishEdit} />
        ) : shownBody && (
          <div
            data-body=""
            data-locked={isLocked(m) ? '' : undefined}
            title={isLocked(m) ? t(lockedReason()) : undefined}
            className="break-words text-ink"
            style={{ fontFamily: "var(--chat-font-family, Inter, 'Tarnholm Emoji', system-ui, sans-serif)", fontSize: 'var(--chat-font-size, 15px)', lineHeight: 1.55 }}
          >
            <FormattedBody body={shownBody} emoji={emoji} />
          </div>
        )}
        <TranslationStatus tr={tr} encrypted={encrypted} onFlip={translate} />
        {m.attachments.map((a, i) => {
          const href = safeUrl(a.url);
          const image = typeof a.content_type === 'string' && a.content_type.startsWith('image/');
          if (!href) return null;
          return image ? (
            <a key={i} href={href} target="_blank" rel="noopener noreferrer" className="mt-1 block w-fit">
              <img data-attachment-image="" src={href} alt={a.name} loading="lazy" className="max-h-72 max-w-sm rounded-md border border-line" />
            </a>
          ) : (
            <a
              key={i}
              href={href}
              target="_blank"
              rel="noopener noreferrer"
              data-attachment-file=""
              className="mt-1 flex w-fit items-center gap-2 rounded-md border border-line bg-card px-3 py-2 text-sm text-cyber hover:border-cyber/50"
            >
              <Paperclip size={14} />
              <span className="truncate">{a.name}</span>
              <span className="font-stat text-xs text-mute">{formatSize(a.size)}</span>
            </a>
          );
        })}
        {m.embeds.map((e, i) => (i === 0 && m.eventId && eventCard?.reads(e) ? null : <EmbedView key={i} embed={e} />))}
        {m.eventId && (
          <div data-event-slot={m.eventId} className="mt-1">
            {eventCard?.render(m.eventId, m.embeds[0])}
          </div>
        )}
        {reactions.length > 0 && (
          <div data-reactions="" className="mt-1 flex flex-wrap items-center gap-1">
            {reactions.map((r) => (
              <button
                key={r.emoji}
                type="button"
                data-reaction={r.emoji}
                data-reacted={r.reacted ? 'true' : 'false'}
                onClick={() => act.onReact?.(m, r.emoji)}
                className={
                  'inline-flex items-center gap-1 rounded-full border px-2 py-0.5 text-sm ' +
                  (r.reacted ? 'border-emerald/60 bg-emerald/15 text-emerald' : 'border-line bg-card text-ink hover:border-emerald/30')
                }
              >
                <span>{r.emoji}</span>
                <span className="font-stat text-xs">{r.count}</span>
              </button>
            ))}
            <button
              type="button"
              aria-label={t('reactions.addReaction')}
              title={t('reactions.addReaction')}
              className="icon-btn h-6 w-6"
              onClick={() => setPalette((p) => !p)}
            >
              <Smile size={14} />
            </button>
          </div>
        )}
        {act.onThread && m.replyCount > 0 && (
          <button
            type="button"
            data-thread-count=""
            className="mt-1 inline-flex items-center gap-1 text-xs font-semibold text-cyber hover:underline"
            onClick={() => act.onThread?.(m)}
          >
            <MessageSquare size={12} />
            {m.replyCount === 1 ? t('message.replyCountOne', { count: 1 }) : t('message.replyCountOther', { count: m.replyCount })}
          </button>
        )}
        {touch && toolbar}
      </div>

      {touch && (
        <button
          type="button"
          aria-label={t('message.actions')}
          className="icon-btn absolute right-2 top-1"
          onClick={() => setToggle((v) => !v)}
        >
          ⋯
        </button>
      )}
      {(toggle || palette || more) && <div data-testid="menu-layer" className="fixed inset-0 z-30" onClick={closeAll} />}
      {!touch && toolbar}
      {palette && (
        <div
          data-palette=""
          className="absolute right-3 top-7 z-40 flex gap-0.5 rounded-lg border border-line bg-popover p-1 shadow-xl"
          onPointerLeave={() => setPalette(false)}
        >
          {QUICK_REACTIONS.map((e) => (
            <button key={e} type="button" className="rounded px-1.5 py-0.5 text-lg hover:bg-white/10" onClick={() => react(e)}>
              {e}
            </button>
          ))}
        </div>
      )}
      {more && (
        <div data-more-menu="" role="menu" className="menu absolute right-3 top-7 z-40" onPointerLeave={() => setMore(false)}>
          {mine && act.onEdit && (
            <button type="button" role="menuitem" className="menu-item w-full" onClick={edit}>
              {t('message.edit')}
            </button>
          )}
          <button type="button" role="menuitem" className="menu-item w-full" onClick={copy}>
            {t('message.copyText')}
          </button>
          {act.onForward && (
            <button type="button" role="menuitem" className="menu-item w-full" onClick={() => { setMore(false); act.onForward?.(m); }}>
              {t('message.forward')}
            </button>
          )}
          {canDelete && (
            <button
              type="button"
              role="menuitem"
              data-danger=""
              className="menu-item w-full text-danger"
              onClick={() => {
                setMore(false);
                void confirmDialog(t('message.deleteConfirm'), { confirmLabel: t('message.delete'), danger: true }).then(
                  (ok) => ok && act.onDelete?.(m),
                );
              }}
            >
              {t('message.delete')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

/** The message's text as an editable box in place: Enter saves, Shift+Enter breaks the line, Escape cancels. */
function InlineEditor({ initial, onDone }: { initial: string; onDone: (text: string | null) => void }) {
  const t = useT();
  const [text, setText] = useState(initial);
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);
  return (
    <form
      data-edit-form=""
      className="mt-1 space-y-1"
      onSubmit={(e) => {
        e.preventDefault();
        onDone(text);
      }}
    >
      <textarea
        ref={box}
        aria-label={t('message.editPrompt')}
        className="field min-h-[2.5rem] resize-y"
        rows={Math.min(8, Math.max(1, text.split('\n').length))}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            onDone(null);
          } else if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            onDone(text);
          }
        }}
      />
      <div className="flex gap-2 text-xs">
        <button type="button" className="text-mute hover:text-ink hover:underline" onClick={() => onDone(null)}>
          {t('common.cancel')}
        </button>
        <button type="submit" className="font-semibold text-emerald hover:underline">
          {t('common.save')}
        </button>
      </div>
    </form>
  );
}

function ToolButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" aria-label={label} title={label} className="icon-btn h-7 w-7" onClick={onClick}>
      {children}
    </button>
  );
}

function TranslationStatus({ tr, encrypted, onFlip }: { tr: TranslationState; encrypted: boolean; onFlip: () => void }) {
  const t = useT();
  if (tr.running && !tr.result)
    return (
      <div data-translation="running" className="mt-0.5 flex items-center gap-1 text-xs text-mute">
        <Languages size={12} />
        {t('message.translating')}
      </div>
    );
  if (tr.result)
    return (
      <button type="button" data-translation="result" className="mt-0.5 text-xs text-cyber hover:underline" onClick={onFlip}>
        {tr.showOriginal ? t('message.showTranslation') : t('message.translatedFrom', { lang: languageLabel(tr.result.source) })}
      </button>
    );
  if (tr.noResult && !tr.running)
    return (
      <div data-translation="none" className="mt-0.5 text-xs text-mute">
        {encrypted && !onDeviceTranslationAvailable() ? t('message.e2eeTranslateUnsupported') : t('message.alreadyInYourLanguage')}
      </div>
    );
  return null;
}

/** A blocked author's message stays behind one line until it is clicked. */
function BlockedGate(props: MessageItemProps) {
  const t = useT();
  const blocked = useBlockStore((s) => s.blocked[props.message.authorId] === true);
  const [shown, setShown] = useState(false);
  if (!blocked || shown || props.mine) return <MessageItemView {...props} />;
  return (
    <div id={'msg-' + props.message.id} data-message={props.message.id} data-blocked="" className="px-4 py-1">
      <button
        type="button"
        className="text-xs italic text-mute hover:text-ink hover:underline"
        onClick={() => setShown(true)}
      >
        {t('blocks.blockedMessage')} · {t('blocks.clickToShow')}
      </button>
    </div>
  );
}

/** One message wherever messages are shown (chat stage, thread panel, conversations). */
export const MessageItem = memo(BlockedGate);
