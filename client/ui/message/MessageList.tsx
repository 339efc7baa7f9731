import { useLayoutEffect, useRef } from 'react';
import type { MessageEntry } from '../../core';
import { MessageItem, type MessageActions } from './MessageItem';

export interface MessageListProps extends MessageActions {
  messages: readonly MessageEntry[];
  meId: string;
  canManage: boolean;
  highlightId?: string | null;
  /** a new value (channel change) scrolls to the newest message */
  resetKey?: string;
}

/**
 * The scrolling list of messages. It follows new messages while the reader is at the bottom and
 * leaves the position alone while they read further up.
 */
export function MessageList({ messages, meId, canManage, highlightId, resetKey, ...actions }: MessageListProps) {
  const box = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const lastKey = useRef<string | undefined>(undefined);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (lastKey.current !== resetKey || atBottom.current) el.scrollTop = el.scrollHeight;
    lastKey.current = resetKey;
  }, [messages, resetKey]);

  return (
    <div
      ref={box}
      data-message-list=""
      className="h-full overflow-y-auto overscroll-contain py-3"
      onScroll={(e) => {
        const el = e.currentTarget;
        atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 48;
      }}
    >
      {messages.map((m) => (
        <MessageItem
          key={m.id}
          message={m}
          mine={m.authorId === meId}
          canManage={canManage}
          highlighted={highlightId === m.id}
          {...actions}
        />
      ))}
    </div>
  );
}
