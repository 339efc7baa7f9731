import { CalendarPlus, Hash } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import {
  gateway,
  hasPermission,
  listMessages,
  Permission,
  toMessageEntry,
  useChannelStore,
  useEncryptionStatusStore,
  useMemberStore,
  useMessageStore,
  usePinStore,
  useReplyStore,
  useServerStore,
  useThreadStore,
  useVoiceStateStore,
  type ChannelEntry,
  type MessageEntry,
} from '../../core';
import { useT } from '../../core/i18n';
import { displayBody, isEncrypted, redecrypt, syncChannelGroup } from '../../e2ee/conversations';
import { Composer } from '../composer/Composer';
import { ReadOnlyComposer } from '../composer/ReadOnlyComposer';
import { NeonButton } from '../common/NeonButton';
import { useShellDialogs } from '../shell/dialogs';
import { SendRefusal } from './SendRefusal';
import { SlowModeNotice } from './SlowModeNotice';
import type { MessageActions } from '../message/MessageItem';
import { MessageList } from '../message/MessageList';
import { deleteMessage, editMessage, sendFromStage, togglePin, toggleReaction } from './actions';
import { historyReset, loadOlder, useHistoryPaging, type ToEntry } from './history';
import { JUMP_PAGE_LIMIT, useJumpRequest } from './jump';
import { PARTICLES, safeCssUrl } from './background';
import { ForwardDialog } from './ForwardDialog';
import { EncryptionNotice } from './EncryptionNotice';
import { PinsBar } from './PinsBar';
import { ThreadPanel } from './ThreadPanel';
import { VoiceStage } from './VoiceStage';
import './stage.css';

export const HIGHLIGHT_MS = 1600;
const EMPTY: MessageEntry[] = [];

/** Where the event scheduling dialog comes from; the events screen registers it. */
let scheduler: ((serverId: string, onClose: () => void) => ReactNode) | null = null;
export function setEventScheduler(render: ((serverId: string, onClose: () => void) => ReactNode) | null): void {
  scheduler = render;
}

function useActiveChannel(): ChannelEntry | null {
  return useChannelStore((s) => {
    for (const g of s.groups) for (const c of g.channels) if (c.id === s.activeChannelId) return c;
    return null;
  });
}

/** How the stage turns a message of the server into an entry: founder marks, decrypted bodies. */
function stageEntry(channelId: string, encrypted: boolean): ToEntry {
  const ownerId = useServerStore.getState().activeOwnerId();
  return (m) => {
    const e = toMessageEntry(m, ownerId);
    if (encrypted) e.body = displayBody(channelId, m);
    return e;
  };
}

/**
 * Loads the newest 50 messages whenever the channel, its encryption or key readiness changes;
 * resolves `loadedFor` to the channel once its first page is in the store.
 */
function useHistory(channelId: string, encrypted: boolean, ready: boolean): string {
  const [loadedFor, setLoadedFor] = useState('');
  useEffect(() => {
    if (!channelId) return;
    let cancelled = false;
    // Subscribed before the page is asked for, so nothing posted meanwhile is missed.
    gateway().subscribe(channelId);
    (async () => {
      const list = await listMessages(channelId, 50);
      const toEntry = stageEntry(channelId, encrypted);
      const entries = [...list].reverse().map((m) => toEntry(m) as MessageEntry);
      if (cancelled) return;
      historyReset(channelId, list.length);
      useMessageStore.getState().setHistory(channelId, entries);
      setLoadedFor(channelId);
      if (encrypted) await syncOpenChannel(channelId);
    })().catch((e) => {
      if (!cancelled) console.warn('history failed', e);
    });
    return () => {
      cancelled = true;
    };
  }, [channelId, encrypted, ready]);
  return loadedFor;
}

const nextFrame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));

/** Serves a jump request for the open channel once its history is in (see ./jump). */
function useJumpRequests(channelId: string, encrypted: boolean, loadedFor: string, jump: (id: string) => void) {
  const target = useJumpRequest((s) => s.target);
  useEffect(() => {
    if (!target || target.channelId !== channelId || loadedFor !== channelId) return;
    let cancelled = false;
    const has = () => useMessageStore.getState().byChannel[channelId]?.some((m) => m.id === target.messageId) === true;
    (async () => {
      for (let i = 0; i < JUMP_PAGE_LIMIT && !has() && !cancelled; i++) {
        if (!(await loadOlder(channelId, stageEntry(channelId, encrypted)))) break;
      }
      for (let i = 0; i < 10 && !cancelled && !document.getElementById('msg-' + target.messageId); i++) await nextFrame();
      if (cancelled) return;
      useJumpRequest.getState().done();
      jump(target.messageId);
    })();
    return () => {
      cancelled = true;
    };
  }, [target, channelId, encrypted, loadedFor, jump]);
}

/** Keeps the open encrypted channel's group in line with the server's members; redoes the display when it moved. */
async function syncOpenChannel(channelId: string): Promise<void> {
  if (await syncChannelGroup(channelId, useMemberStore.getState().members)) useEncryptionStatusStore.getState().bumpRedecrypt();
}

/**
 * Someone joined, left or came online while an encrypted channel is open: its founder (or, with
 * the founder away, a deputy) brings the group in line at once instead of at the next opening.
 */
function useMembershipSync(channelId: string, encrypted: boolean, ready: boolean) {
  const signature = useMemberStore((s) => s.members.map((m) => m.id + (m.status === 'offline' ? '-' : '+')).join(','));
  const previous = useRef(signature);
  useEffect(() => {
    // the history load does the sync of a channel being opened; this one follows changes only
    if (previous.current === signature) return;
    previous.current = signature;
    if (encrypted && ready && channelId) void syncOpenChannel(channelId);
  }, [signature, channelId, encrypted, ready]);
}

/** When keys arrive, locked bodies of the open encrypted channel are decrypted again in place. */
function useRedecrypt(channelId: string, encrypted: boolean) {
  const nonce = useEncryptionStatusStore((s) => s.redecryptNonce);
  useEffect(() => {
    if (nonce === 0 || !encrypted || !channelId) return;
    const store = useMessageStore.getState();
    const list = store.byChannel[channelId] ?? [];
    const done = redecrypt(channelId, list);
    if (done === list) return;
    done.forEach((m, i) => {
      if (m !== list[i]) store.update(channelId, m.id, { body: m.body });
    });
  }, [nonce, channelId, encrypted]);
}

export function ChatStage() {
  const t = useT();
  const channel = useActiveChannel();
  const channelId = channel?.id ?? '';
  const encrypted = isEncrypted(channel);
  const ready = useEncryptionStatusStore((s) => s.ready);
  const meId = useMemberStore((s) => s.me?.id ?? '');
  const perms = useServerStore((s) => s.perms);
  const serverId = useServerStore((s) => s.activeServerId);
  const bgUrl = useServerStore((s) => s.servers.find((x) => x.active)?.chatBgUrl);
  const threadOpen = useThreadStore((s) => s.open && s.root !== null);
  const voiceOn = useVoiceStateStore((s) => s.voice.connected && s.voice.peers.length > 0);
  const canManage = hasPermission(perms, Permission.MANAGE_MESSAGES);
  const canSchedule = hasPermission(perms, Permission.MANAGE_EVENTS);

  const [forwarding, setForwarding] = useState<MessageEntry | null>(null);
  const [scheduling, setScheduling] = useState(false);
  const [highlight, setHighlight] = useState<string | null>(null);
  const highlightTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const loadedFor = useHistory(channelId, encrypted, ready);
  useMembershipSync(channelId, encrypted, ready);
  useRedecrypt(channelId, encrypted);

  useEffect(() => {
    usePinStore.getState().setOpen(false);
    if (channelId) void usePinStore.getState().load(channelId);
  }, [channelId]);

  useEffect(() => () => {
    if (highlightTimer.current) clearTimeout(highlightTimer.current);
  }, []);

  const jump = useCallback((messageId: string) => {
    usePinStore.getState().setOpen(false);
    const el = document.getElementById('msg-' + messageId);
    if (!el) return;
    el.scrollIntoView({ behavior: 'smooth', block: 'center' });
    setHighlight(messageId);
    if (highlightTimer.current) clearTimeout(highlightTimer.current);
    highlightTimer.current = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
  }, []);
  useJumpRequests(channelId, encrypted, loadedFor, jump);

  // The list's callbacks stay the same objects so unchanged messages are not drawn again.
  const ctx = useRef({ channelId, encrypted });
  ctx.current = { channelId, encrypted };
  const actions = useMemo(
    () => ({
      onReply: (m: MessageEntry) => useReplyStore.getState().setReplyTo(m),
      onReact: toggleReaction,
      onPin: togglePin,
      onDelete: deleteMessage,
      onEdit: (m: MessageEntry, text: string) => void editMessage(ctx.current.channelId, ctx.current.encrypted, m.id, text),
      onThread: (m: MessageEntry) => useThreadStore.getState().openThread(ctx.current.channelId, m),
      onForward: (m: MessageEntry) => setForwarding(m),
    }),
    [],
  );

  const onSend = useCallback(
    async (text: string, attachments: MessageEntry['attachments'], embeds: MessageEntry['embeds']) => {
      const reply = useReplyStore.getState().replyTo;
      const ok = await sendFromStage(ctx.current.channelId, ctx.current.encrypted, reply?.id ?? null, text, attachments, embeds);
      if (ok) useReplyStore.getState().setReplyTo(null);
      return ok;
    },
    [],
  );

  const onReachTop = useCallback(() => {
    void loadOlder(ctx.current.channelId, stageEntry(ctx.current.channelId, ctx.current.encrypted));
  }, []);

  const name = channel?.name ?? '';
  if (!channel && !voiceOn) return <StageEmpty hasServer={!!serverId} />;
  const background = safeCssUrl(bgUrl) ?? 'url("/assets/chat-bg.jpg")';

  return (
    <div className="flex min-w-0 flex-1">
      <section data-region="stage" data-channel={channelId} className="relative flex min-w-0 flex-1 flex-col">
        <PinsBar channelId={channelId} canManage={canManage} onJump={jump} />
        <header className="flex h-12 shrink-0 items-center gap-2 border-b border-line bg-card/60 px-4">
          <Hash size={18} className="shrink-0 text-mute" />
          {/* The name keeps its room; the topic and ornament give way first. */}
          <h2 data-testid="stage-channel" className="min-w-[4rem] max-w-[70%] shrink-0 truncate font-semibold text-ink">
            {name}
          </h2>
          {channel?.topic && (
            // Plain text as the channel's managers wrote it: no markdown, no markup.
            <span data-testid="stage-topic" title={channel.topic} className="hidden min-w-0 truncate text-xs italic text-mute sm:inline">
              {channel.topic}
            </span>
          )}
          <span className="shrink-0 text-[10px] tracking-widest text-gold/70 max-sm:hidden">✦✦✦</span>
          <span className="flex-1" />
          {canSchedule && serverId && (
            <button
              type="button"
              className="inline-flex shrink-0 items-center gap-1 rounded-md border border-line px-2 py-1 text-xs text-ink hover:border-emerald/50"
              onClick={() => setScheduling(true)}
            >
              <CalendarPlus size={14} />
              {t('chat.schedule')}
            </button>
          )}
        </header>
        {voiceOn && <VoiceStage />}
        <div className="relative min-h-0 flex-1 overflow-hidden">
          <div className="absolute inset-0 bg-cover bg-center" style={{ backgroundImage: background }} />
          <div
            className="absolute inset-0"
            style={{
              background:
                'linear-gradient(to bottom, rgb(var(--c-obsidian) / calc(var(--chat-dim, 0.5) * 0.6)), rgb(var(--c-obsidian) / calc(var(--chat-dim, 0.5) + 0.35)))',
            }}
          />
          <div className="pointer-events-none absolute inset-0 overflow-hidden" aria-hidden>
            {PARTICLES.map((p, i) => (
              <span
                key={i}
                data-particle=""
                className="tmh-particle"
                style={{ left: p.left, animationDelay: p.delay, animationDuration: p.duration, width: p.size, height: p.size }}
              />
            ))}
          </div>
          <div className="relative h-full">
            <StageMessages
              channelId={channelId}
              name={name}
              meId={meId}
              canManage={canManage}
              highlight={highlight}
              actions={actions}
              onReachTop={loadedFor === channelId ? onReachTop : undefined}
            />
          </div>
        </div>
        {channelId && <SendRefusal channelId={channelId} />}
        {channelId && !channel?.readOnly && <SlowModeNotice channelId={channelId} />}
        {channelId && <EncryptionNotice channelId={channelId} encrypted={encrypted} />}
        {channelId &&
          (channel?.readOnly ? (
            <ReadOnlyComposer announcement={channel.kind === 'announcement'} />
          ) : (
            <Composer channelName={name} encrypted={encrypted} onSend={onSend} />
          ))}
      </section>
      {threadOpen && <ThreadPanel canManage={canManage} />}
      {forwarding && <ForwardDialog message={forwarding} onClose={() => setForwarding(null)} />}
      {scheduling && serverId && scheduler?.(serverId, () => setScheduling(false))}
    </div>
  );
}

/** The stage with nothing to show: no server yet (with the ways to get one), or a server without channels. */
function StageEmpty({ hasServer }: { hasServer: boolean }) {
  const t = useT();
  const show = useShellDialogs((s) => s.show);
  return (
    <section data-region="stage" data-stage-empty={hasServer ? 'no-channel' : 'no-server'} className="relative flex min-w-0 flex-1 items-center justify-center p-6">
      <div className="absolute inset-0 bg-cover bg-center opacity-30" style={{ backgroundImage: 'url("/assets/chat-bg.jpg")' }} />
      <div className="relative flex max-w-sm flex-col items-center gap-3 text-center">
        <span className="font-brand text-4xl tracking-widest text-emerald">TARNHOLM</span>
        {hasServer ? (
          <p className="text-sm text-mute">{t('server.noChannels')}</p>
        ) : (
          <>
            <p className="font-display text-lg text-ink">{t('serverPanel.noServers')}</p>
            <p className="text-sm text-mute">{t('serverPanel.noServersHint')}</p>
            <div className="flex flex-wrap justify-center gap-2">
              <NeonButton onClick={() => show({ kind: 'createServer' })}>{t('serverPanel.createServerCta')}</NeonButton>
              <button type="button" className="rounded-lg border border-line px-4 py-2 text-sm text-ink hover:bg-white/5" onClick={() => show({ kind: 'joinServer' })}>
                {t('serverPanel.joinWithCodeCta')}
              </button>
            </div>
          </>
        )}
      </div>
    </section>
  );
}

/**
 * The list on its own, so that a new message redraws the list (and in it only the new item), not
 * the header, composer and background around it.
 */
function StageMessages({
  channelId,
  name,
  meId,
  canManage,
  highlight,
  actions,
  onReachTop,
}: {
  channelId: string;
  name: string;
  meId: string;
  canManage: boolean;
  highlight: string | null;
  actions: MessageActions;
  onReachTop?: () => void;
}) {
  const t = useT();
  const messages = useMessageStore((s) => (channelId ? s.byChannel[channelId] : undefined) ?? EMPTY);
  const loadingOlder = useHistoryPaging((s) => s.loading[channelId] === true);
  if (messages.length === 0)
    return (
      <div data-empty-channel="" className="flex h-full flex-col justify-end p-6">
        <div className="font-display text-3xl text-ink">#{name}</div>
        <div className="mt-1 text-sm text-mute">{t('chat.beginning')}</div>
      </div>
    );
  return (
    <MessageList
      messages={messages}
      meId={meId}
      canManage={canManage}
      highlightId={highlight}
      resetKey={channelId}
      onReachTop={onReachTop}
      topNote={loadingOlder ? t('common.loading') : null}
      {...actions}
    />
  );
}
