import { useLayoutEffect, useRef } from 'react';
import type { MessageEntry } from '../../core';
import { MessageItem, type MessageActions } from './MessageItem';

/** How close to the top (in pixels) the reader must come for the previous page to be asked for. */
export const TOP_THRESHOLD = 120;

export interface MessageListProps extends MessageActions {
  messages: readonly MessageEntry[];
  meId: string;
  canManage: boolean;
  highlightId?: string | null;
  /** a new value (channel change) scrolls to the newest message */
  resetKey?: string;
  /** asked when the reader reaches the top; the host puts older messages in front */
  onReachTop?: () => void;
  /** a line at the top while older messages are read */
  topNote?: string | null;
}

/**
 * The scrolling list of messages. It follows new messages while the reader is at the bottom and
 * leaves the position alone while they read further up; older messages put in front keep the
 * message being read where it was.
 */
export function MessageList({ messages, meId, canManage, highlightId, resetKey, onReachTop, topNote, ...actions }: MessageListProps) {
  const box = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const lastKey = useRef<string | undefined>(undefined);
  const first = useRef<string | undefined>(undefined);
  const geometry = useRef({ height: 0, top: 0 });

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const firstId = messages[0]?.id;
    if (lastKey.current !== resetKey || atBottom.current) {
      el.scrollTop = el.scrollHeight;
    } else if (firstId !== first.current && geometry.current.height > 0) {
      // Messages came in front: keep the same distance from the bottom of the old content.
      el.scrollTop = el.scrollHeight - geometry.current.height + geometry.current.top;
    }
    lastKey.current = resetKey;
    first.current = firstId;
    geometry.current = { height: el.scrollHeight, top: el.scrollTop };
    // A first page that does not fill the box can never be scrolled: ask for more at once.
    if (onReachTop && el.scrollHeight <= el.clientHeight + TOP_THRESHOLD && messages.length > 0) onReachTop();
  }, [messages, resetKey, onReachTop]);

  return (
    <div
      ref={box}
      data-message-list=""
      className="h-full overflow-y-auto overscroll-contain py-3"
      // The position is kept by hand when older messages come in front; the browser's own
      // anchoring would move it a second time.
      style={{ overflowAnchor: 'none' }}
      onScroll={(e) => {
        const el = e.currentTarget;
        atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 48;
        geometry.current = { height: el.scrollHeight, top: el.scrollTop };
        if (onReachTop && el.scrollTop < TOP_THRESHOLD) onReachTop();
      }}
    >
      {topNote && (
        // No height of its own, so showing it never moves the messages.
        <div className="sticky top-0 z-10 h-0">
          <div data-history-note="" className="mx-auto w-max rounded-full bg-card/90 px-3 py-0.5 text-xs text-mute shadow">
            {topNote}
          </div>
        </div>
      )}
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
