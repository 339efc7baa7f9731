// What the application shell does with each frame the server pushes: write it into the stores and,
// when the rules allow, raise a desktop notification. The shell installs these when it starts and
// calls `connect` right after.
import { reloadBlocks } from './blocks';
import { displayText } from './display';
import type { MessageEntry } from './entries';
import { GatewayClient, gateway } from './gateway';
import { toMessageEntry } from './mappers';
import type { Message, VoicePresenceEntry } from './records';
import { KEY_NOTIFY, localStore } from './storage';
import {
  findChannel,
  isEncryptedChannel,
  useChannelStore,
  useConversationStore,
  useEventSignupStore,
  useMemberStore,
  useMessageStore,
  usePinStore,
  useSendRefusalStore,
  useServerStore,
  useThreadStore,
} from './stores';

/** The window and notification facilities the handlers use; replaceable for tests. */
export interface ShellEnvironment {
  hasFocus(): boolean;
  /** "granted", "denied", "default", or null when the platform has no notifications */
  notificationPermission(): string | null;
  showNotification(title: string, body: string, onClick: () => void): void;
  focusWindow(): void;
  /** the sign-in ended on the server: off to the sign-in page */
  signedOut(): void;
}

type NotificationCtor = {
  new (title: string, options?: { body?: string }): { onclick: ((ev: unknown) => void) | null };
  permission: string;
};

export function browserEnvironment(): ShellEnvironment {
  const g = globalThis as { Notification?: NotificationCtor; document?: Document; focus?: () => void };
  return {
    hasFocus: () => g.document?.hasFocus?.() ?? false,
    notificationPermission: () => (g.Notification ? g.Notification.permission : null),
    showNotification(title, body, onClick) {
      if (!g.Notification) return;
      const n = new g.Notification(title, { body });
      n.onclick = () => onClick();
    },
    focusWindow: () => g.focus?.(),
    signedOut: () => (g as { location?: Location }).location?.replace('/login'),
  };
}

/** Whether a body mentions the user: "@everyone", "@here" or "@" + their name, any case. */
export function mentions(body: string, userName: string): boolean {
  const text = body.toLowerCase();
  return (
    text.includes('@everyone') ||
    text.includes('@here') ||
    (userName !== '' && text.includes('@' + userName.toLowerCase()))
  );
}

export interface NotificationDecision {
  title: string;
  body: string;
}

/**
 * The desktop notification for a new message, or null when none is due: not for one's own
 * messages, not when switched off or not permitted, not for the channel being read in a focused
 * window.
 */
export function notificationFor(
  m: Pick<Message, 'author_id' | 'author_name' | 'channel_id'>,
  body: string,
  ctx: {
    me: { id: string; name: string } | null;
    notifyOn: boolean;
    permission: string | null;
    activeChannelId: string;
    focused: boolean;
    channelName: string | null;
  },
): NotificationDecision | null {
  if (!ctx.me) return null;
  if (m.author_id === ctx.me.id) return null;
  if (!ctx.notifyOn) return null;
  if (ctx.permission !== 'granted') return null;
  if (m.channel_id === ctx.activeChannelId && ctx.focused) return null;
  const place = ctx.channelName !== null ? '#' + ctx.channelName : 'Tarnholm';
  const title = (mentions(body, ctx.me.name) ? '🔔 ' : '') + place;
  return { title, body: m.author_name + ': ' + (body === '' ? 'sent a message' : body) };
}

// Who else hears of deletions: the encryption layer drops deleted messages from its local search
// index, loaded in the page or not (the core never imports it; the shell hands this in).
const deleteListeners = new Set<(channelId: string, messageId: string) => void>();

/** Calls `listener` for every message deletion the server announces; returns the unsubscribe. */
export function onMessageDeleted(listener: (channelId: string, messageId: string) => void): () => void {
  deleteListeners.add(listener);
  return () => deleteListeners.delete(listener);
}

async function entryFor(m: Message): Promise<MessageEntry> {
  const entry = toMessageEntry(m, useServerStore.getState().activeOwnerId());
  if (m.ciphertext && isEncryptedChannel(m.channel_id)) {
    entry.body = await displayText(m.channel_id, m.ciphertext);
  }
  return entry;
}

/**
 * Installs the shell's handlers on the gateway client. Returns a function that puts back the
 * do-nothing handlers.
 */
export function installGatewayHandlers(
  client: GatewayClient = gateway(),
  env: ShellEnvironment = browserEnvironment(),
): () => void {
  // Decryption may be asynchronous; frames are applied strictly in arrival order all the same.
  let chain: Promise<void> = Promise.resolve();
  const inOrder = (step: () => Promise<void> | void) => {
    chain = chain.then(step).catch((err) => console.warn('gateway handler failed', err));
  };

  client.onMessage = (m) =>
    inOrder(async () => {
      const entry = await entryFor(m);
      const messages = useMessageStore.getState();
      if (m.thread_root) {
        const thread = useThreadStore.getState();
        if (thread.open && thread.root?.id === m.thread_root) thread.addReply(entry);
        const root = messages.byChannel[m.channel_id]?.find((x) => x.id === m.thread_root);
        if (root) messages.update(m.channel_id, root.id, { replyCount: root.replyCount + 1 });
      } else {
        messages.add(m.channel_id, entry);
      }

      const me = useMemberStore.getState().me;
      const focused = env.hasFocus();
      let conversations = useConversationStore.getState();
      // Only members of a direct conversation get messages of channels they never subscribed to:
      // one that is new to this page starts counting at once.
      if (
        !conversations.dmChannels.includes(m.channel_id) &&
        !client.subscribed.has(m.channel_id) &&
        !findChannel(m.channel_id)
      ) {
        conversations.setDmChannels([m.channel_id]);
        conversations = useConversationStore.getState();
      }
      if (
        conversations.dmChannels.includes(m.channel_id) &&
        m.author_id !== me?.id &&
        !(conversations.open && conversations.activeChannelId === m.channel_id && focused)
      ) {
        conversations.bumpUnread(m.channel_id);
      }

      const note = notificationFor(m, entry.body, {
        me,
        notifyOn: localStore.get(KEY_NOTIFY) === '1',
        permission: env.notificationPermission(),
        activeChannelId: useChannelStore.getState().activeChannelId,
        focused,
        channelName: findChannel(m.channel_id)?.name ?? null,
      });
      if (note) {
        try {
          env.showNotification(note.title, note.body, () => env.focusWindow());
        } catch {
          // a notification the platform refuses is not worth more than a missed one
        }
      }
    });

  client.onMessageDelete = (e) =>
    inOrder(() => {
      useMessageStore.getState().remove(e.channel_id, e.message_id);
      useMessageStore.getState().requote(e.channel_id, e.message_id, null);
      for (const listener of deleteListeners) listener(e.channel_id, e.message_id);
    });

  client.onMessageEdit = (e) =>
    inOrder(async () => {
      const body =
        e.ciphertext && isEncryptedChannel(e.channel_id) ? await displayText(e.channel_id, e.ciphertext) : e.body;
      useMessageStore.getState().update(e.channel_id, e.message_id, { body, ciphertext: e.ciphertext ?? null, edited: true });
      useMessageStore.getState().requote(e.channel_id, e.message_id, body);
    });

  client.onMessagePin = (e) =>
    inOrder(() => {
      useMessageStore.getState().update(e.channel_id, e.message_id, { pinned: e.pinned });
      void usePinStore.getState().load(e.channel_id);
    });

  client.onReaction = (e) => inOrder(() => useMessageStore.getState().applyReaction(e.channel_id, e));

  client.onVoicePresence = (channelId: string, users: VoicePresenceEntry[]) => {
    const channels = useChannelStore.getState();
    channels.patchVoiceCount(channelId, users.length);
    channels.patchVoicePresence(channelId, users);
  };

  client.onVoiceState = (map) => {
    const counts: Record<string, number> = {};
    for (const [id, users] of Object.entries(map)) counts[id] = Array.isArray(users) ? users.length : 0;
    const channels = useChannelStore.getState();
    channels.setVoiceCounts(counts);
    channels.setVoicePresence(map);
  };

  client.onMemberRemove = (e) => {
    const servers = useServerStore.getState();
    if (e.user_id === useMemberStore.getState().me?.id) servers.removeServer(e.server_id);
    else if (e.server_id === servers.activeServerId) useMemberStore.getState().removeMember(e.user_id);
  };

  client.onRolesChanged = (e) => {
    const servers = useServerStore.getState();
    if (e.server_id === servers.activeServerId) servers.refresh();
  };

  client.onEventSignup = (eventId) => useEventSignupStore.getState().bump(eventId);

  client.onPresence = (e) => useMemberStore.getState().setStatus(e.user_id, e.status);

  client.onBlocksChanged = () => void reloadBlocks();

  // A refused message names no channel; it was written in the channel in view.
  client.onRefusal = (e) => {
    if (e.ref === 'message') useSendRefusalStore.getState().refuse(useChannelStore.getState().activeChannelId, e.error);
  };

  client.onReady = () => client.requestVoiceState();

  client.onSignInEnded = () => env.signedOut();

  return () => {
    const noop = () => {};
    client.onMessage = noop;
    client.onMessageDelete = noop;
    client.onMessageEdit = noop;
    client.onMessagePin = noop;
    client.onReaction = noop;
    client.onVoicePresence = noop;
    client.onVoiceState = noop;
    client.onMemberRemove = noop;
    client.onRolesChanged = noop;
    client.onEventSignup = noop;
    client.onPresence = noop;
    client.onBlocksChanged = noop;
    client.onRefusal = noop;
    client.onReady = noop;
    client.onSignInEnded = noop;
  };
}
