import { X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef } from 'react';
import {
  isEncryptedChannel,
  readOnlyKind,
  listThread,
  toMessageEntry,
  useChannelStore,
  useMemberStore,
  useServerStore,
  useThreadStore,
  type Attachment,
  type Embed,
  type MessageEntry,
} from '../../core';
import { useT } from '../../core/i18n';
import { displayBody } from '../../e2ee/conversations';
import { Composer } from '../composer/Composer';
import { ReadOnlyComposer } from '../composer/ReadOnlyComposer';
import { MessageItem } from '../message/MessageItem';
import { deleteMessage, editMessage, sendInThread, togglePin, toggleReaction } from './actions';

const NO_REPLY = { target: null, clear: () => {} };

export function ThreadPanel({ canManage }: { canManage: boolean }) {
  const t = useT();
  const channelId = useThreadStore((s) => s.channelId);
  const root = useThreadStore((s) => s.root);
  const replies = useThreadStore((s) => s.replies);
  const meId = useMemberStore((s) => s.me?.id ?? '');
  const encrypted = useChannelStore(() => isEncryptedChannel(channelId));
  const readOnly = useChannelStore(() => readOnlyKind(channelId));
  const rootId = root?.id ?? '';

  useEffect(() => {
    if (!rootId || !channelId) return;
    let cancelled = false;
    (async () => {
      const list = await listThread(channelId, rootId, 100);
      const ownerId = useServerStore.getState().activeOwnerId();
      const entries = list.map((m) => {
        const e = toMessageEntry(m, ownerId);
        if (encrypted) e.body = displayBody(channelId, m);
        return e;
      });
      if (!cancelled) useThreadStore.getState().setReplies(entries);
    })().catch(() => {});
    return () => {
      cancelled = true;
    };
  }, [rootId, channelId, encrypted]);

  const ctx = useRef({ channelId, encrypted, rootId });
  ctx.current = { channelId, encrypted, rootId };
  const actions = useMemo(
    () => ({
      onReact: toggleReaction,
      onPin: togglePin,
      onDelete: deleteMessage,
      onEdit: (m: MessageEntry, text: string) => void editMessage(ctx.current.channelId, ctx.current.encrypted, m.id, text),
    }),
    [],
  );
  const onSend = useCallback(
    (text: string, attachments: Attachment[], embeds: Embed[]) =>
      sendInThread(ctx.current.channelId, ctx.current.encrypted, ctx.current.rootId, text, attachments, embeds),
    [],
  );

  if (!root) return null;
  return (
    <aside data-thread-panel={rootId} className="flex w-80 max-w-[90vw] shrink-0 flex-col border-l 2xl:w-96 border-line bg-panel max-lg:fixed max-lg:bottom-0 max-lg:right-0 max-lg:top-12 max-lg:z-30">
      <div className="flex h-12 shrink-0 items-center justify-between border-b border-line px-4">
        <span className="font-display font-semibold">{t('chat.thread')}</span>
        <button type="button" className="icon-btn" aria-label={t('common.close')} onClick={() => useThreadStore.getState().close()}>
          <X size={18} />
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto py-2">
        <div data-thread-root="" className="border-b border-line pb-2">
          <MessageItem message={root} mine={root.authorId === meId} canManage={canManage} {...actions} />
        </div>
        {replies.length === 0 ? (
          <div className="px-4 py-6 text-center text-sm text-mute">{t('chat.noReplies')}</div>
        ) : (
          replies.map((m) => <MessageItem key={m.id} message={m} mine={m.authorId === meId} canManage={canManage} {...actions} />)
        )}
      </div>
      {readOnly ? (
        <ReadOnlyComposer announcement={readOnly === 'announcement'} />
      ) : (
        <Composer
          channelName="thread"
          encrypted={encrypted}
          placeholder={t('composer.replyToThread')}
          replySlot={NO_REPLY}
          onSend={onSend}
        />
      )}
    </aside>
  );
}
