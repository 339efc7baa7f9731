import { ArrowLeft, MessageCircle, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import {
  gateway,
  listConversations,
  listMessages,
  openConversation,
  toMessageEntry,
  useConversationStore,
  useMemberStore,
  useMessageStore,
  type Attachment,
  type DirectConversation,
  type Embed,
  type MessageEntry,
} from '../../core';
import { useT } from '../../core/i18n';
import { Avatar } from '../common/Avatar';
import { BlockButton } from '../common/BlockButton';
import { alertDialog } from '../common/inPageDialog';
import type { ReplyTarget } from '../composer/Composer';
import { Composer } from '../composer/Composer';
import { MessageList } from '../message/MessageList';
import { toggleReaction } from '../stage/actions';
import { historyReset, loadOlder, plainEntry, useHistoryPaging } from '../stage/history';
import { clampPanel } from './drag';

const EMPTY: MessageEntry[] = [];

/** Opens the conversation panel on a direct conversation with that user (member cards, tickets). */
export function openWith(userId: string): void {
  useConversationStore.getState().openWith(userId);
}

/** A press on a header that is not on a control starts a drag. */
function isControl(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('button, input, textarea, select, a') !== null;
}

/**
 * The floating window of direct conversations: the list on the left, the selected conversation
 * on the right. It stays mounted with the shell so the selection and position survive closing.
 */
export function ConversationPanel() {
  const t = useT();
  const open = useConversationStore((s) => s.open);
  const request = useConversationStore((s) => s.requestUserId);
  const unread = useConversationStore((s) => s.unread);
  const dmChannels = useConversationStore((s) => s.dmChannels);
  const meId = useMemberStore((s) => s.me?.id ?? '');

  const [list, setList] = useState<DirectConversation[]>([]);
  const [selected, setSelected] = useState<DirectConversation | null>(null);
  const [reply, setReply] = useState<ReplyTarget | null>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const drag = useRef<{ x: number; y: number } | null>(null);

  // The list is read each time the panel opens, and again when a conversation new to this page
  // shows up while it is open.
  const known = useMemo(() => new Set(list.map((c) => c.channel_id)), [list]);
  const missing = dmChannels.some((id) => !known.has(id));
  useEffect(() => {
    if (!open) return;
    let cancelled = false;
    listConversations()
      .then((all) => {
        if (cancelled) return;
        setList((now) => {
          // A conversation just opened by a request stays even if the read started before it.
          const ids = new Set(all.map((c) => c.channel_id));
          return [...now.filter((c) => !ids.has(c.channel_id)), ...all];
        });
        useConversationStore.getState().setDmChannels(all.map((c) => c.channel_id));
      })
      .catch(() => {
        /* the list stays as it was */
      });
    return () => {
      cancelled = true;
    };
  }, [open, missing]);

  const select = useCallback((c: DirectConversation) => {
    setSelected(c);
    setReply(null);
    const store = useConversationStore.getState();
    store.setActiveConversation(c.channel_id);
    store.clearUnread(c.channel_id);
    gateway().subscribe(c.channel_id);
    listMessages(c.channel_id, 50)
      .then((page) => {
        historyReset(c.channel_id, page.length);
        useMessageStore.getState().setHistory(
          c.channel_id,
          [...page].reverse().map((m) => toMessageEntry(m, '')),
        );
      })
      .catch(() => {});
  }, []);

  const back = useCallback(() => {
    setSelected(null);
    setReply(null);
    useConversationStore.getState().setActiveConversation('');
  }, []);

  // A request from `openWith`: find or create the conversation, list it first and select it.
  useEffect(() => {
    if (!open || !request) return;
    let cancelled = false;
    openConversation(request)
      .then((c) => {
        useConversationStore.getState().consumeRequest();
        if (cancelled) return;
        setList((now) => (now.some((x) => x.channel_id === c.channel_id) ? now : [c, ...now]));
        useConversationStore.getState().setDmChannels([c.channel_id]);
        select(c);
      })
      .catch((e: unknown) => {
        useConversationStore.getState().consumeRequest();
        // Refused (a block, or no shared server any more): the reason is the user's to read.
        if (!cancelled) void alertDialog(e instanceof Error ? e.message : String(e));
      });
    return () => {
      cancelled = true;
    };
  }, [open, request, select]);

  // Reopening the panel on the conversation it showed makes it the active one again.
  useEffect(() => {
    if (!open || !selected) return;
    const store = useConversationStore.getState();
    if (store.activeChannelId !== selected.channel_id) {
      store.setActiveConversation(selected.channel_id);
      store.clearUnread(selected.channel_id);
    }
  }, [open, selected]);

  const channelId = selected?.channel_id ?? '';
  const messages = useMessageStore((s) => (channelId ? s.byChannel[channelId] : undefined) ?? EMPTY);
  const loadingOlder = useHistoryPaging((s) => s.loading[channelId] === true);

  const ctx = useRef(channelId);
  ctx.current = channelId;
  const actions = useMemo(
    () => ({
      onReply: (m: MessageEntry) => setReply({ id: m.id, authorName: m.authorName, body: m.body }),
      onReact: toggleReaction,
      onDelete: (m: MessageEntry) => gateway().deleteMessage(m.id),
      onEdit: (m: MessageEntry, text: string) => gateway().editMessage(m.id, text),
    }),
    [],
  );
  const onReachTop = useCallback(() => void loadOlder(ctx.current, plainEntry()), []);
  const onSend = useCallback(
    (text: string, attachments: Attachment[], embeds: Embed[]) => {
      if (!ctx.current) return false;
      gateway().sendMessage(ctx.current, text, reply?.id ?? null, null, null, attachments, embeds);
      setReply(null);
      return true;
    },
    [reply],
  );

  function startDrag(e: ReactPointerEvent<HTMLElement>) {
    if (isControl(e.target) || !panel.current) return;
    const box = panel.current.getBoundingClientRect();
    drag.current = { x: e.clientX - box.left, y: e.clientY - box.top };
    e.currentTarget.setPointerCapture(e.pointerId);
  }
  function moveDrag(e: ReactPointerEvent<HTMLElement>) {
    if (!drag.current || !panel.current) return;
    const box = panel.current.getBoundingClientRect();
    setPosition(
      clampPanel(
        { x: e.clientX, y: e.clientY },
        drag.current,
        { width: window.innerWidth, height: window.innerHeight },
        { width: box.width, height: box.height },
      ),
    );
  }
  function endDrag(e: ReactPointerEvent<HTMLElement>) {
    if (!drag.current) return;
    drag.current = null;
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
  }
  const dragHandlers = { onPointerDown: startDrag, onPointerMove: moveDrag, onPointerUp: endDrag, onPointerCancel: endDrag };

  if (!open) return null;
  return (
    <div
      ref={panel}
      data-panel="conversations"
      role="dialog"
      aria-label={t('dm.title')}
      className="fixed z-40 flex h-[min(520px,calc(100vh-5rem))] w-[min(680px,calc(100vw-2rem))] overflow-hidden rounded-2xl border border-emerald/25 bg-card text-ink shadow-2xl shadow-black/70"
      style={position ? { left: position.left, top: position.top } : { right: '1rem', bottom: '1rem' }}
    >
      {/* Narrow windows show one column: the list, or the conversation picked from it. */}
      <div
        data-conversation-column="list"
        className={'flex shrink-0 flex-col border-line sm:w-56 sm:border-r ' + (selected ? 'max-sm:hidden' : 'max-sm:flex-1')}
      >
        <header className="flex h-11 shrink-0 cursor-move select-none items-center gap-2 border-b border-line px-3" {...dragHandlers}>
          <MessageCircle size={16} className="text-emerald" />
          <span className="truncate text-sm font-semibold">{t('dm.title')}</span>
        </header>
        <ul className="min-h-0 flex-1 overflow-y-auto p-1.5" data-conversation-list="">
          {list.length === 0 && <li className="px-2 py-3 text-sm text-mute">{t('dm.empty')}</li>}
          {list.map((c) => {
            const count = unread[c.channel_id] ?? 0;
            const active = c.channel_id === channelId;
            return (
              <li key={c.channel_id}>
                <button
                  type="button"
                  data-conversation={c.display_name}
                  data-active={active}
                  className={
                    'flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left text-sm ' +
                    (active ? 'bg-emerald/10 text-emerald' : 'text-ink hover:bg-white/5')
                  }
                  onClick={() => select(c)}
                >
                  <Avatar name={c.display_name} url={c.avatar_url} size={28} showStatus={false} />
                  <span className="min-w-0 flex-1 truncate">{c.display_name}</span>
                  {count > 0 && (
                    <span data-testid="dm-unread" className="rounded-full bg-danger px-1.5 font-stat text-xs font-semibold text-white">
                      {count}
                    </span>
                  )}
                </button>
              </li>
            );
          })}
        </ul>
      </div>
      <div data-conversation-column="talk" className={'flex min-w-0 flex-1 flex-col ' + (selected ? '' : 'max-sm:hidden')}>
        <header className="flex h-11 shrink-0 cursor-move select-none items-center gap-2 border-b border-line px-3" {...dragHandlers}>
          {selected && (
            <button type="button" className="icon-btn sm:hidden" aria-label={t('dm.back')} title={t('dm.back')} onClick={back}>
              <ArrowLeft size={16} />
            </button>
          )}
          <span data-testid="dm-header" className="min-w-0 flex-1 truncate text-sm font-semibold">
            {selected?.display_name ?? t('dm.select')}
          </span>
          {selected?.user_id && (
            <BlockButton
              compact
              userId={selected.user_id}
              name={selected.display_name}
              onBlocked={() => {
                // The server closes the conversation for both of us while the block stands.
                const gone = selected.channel_id;
                setList((now) => now.filter((c) => c.channel_id !== gone));
                setSelected(null);
                setReply(null);
                useConversationStore.getState().setActiveConversation('');
              }}
            />
          )}
          <button type="button" className="icon-btn" aria-label={t('common.close')} title={t('common.close')} onClick={() => useConversationStore.getState().close()}>
            <X size={16} />
          </button>
        </header>
        {selected ? (
          <>
            <div className="min-h-0 flex-1" data-region="conversation">
              <MessageList
                messages={messages}
                meId={meId}
                canManage={false}
                resetKey={channelId}
                onReachTop={onReachTop}
                topNote={loadingOlder ? t('common.loading') : null}
                {...actions}
              />
            </div>
            <Composer
              channelName={selected.display_name}
              encrypted={false}
              placeholder={t('composer.messageUser', { user: selected.display_name })}
              replySlot={{ target: reply, clear: () => setReply(null) }}
              onSend={onSend}
            />
          </>
        ) : (
          <div className="flex flex-1 items-center justify-center p-6 text-center text-sm text-mute">{t('dm.pick')}</div>
        )}
      </div>
    </div>
  );
}
