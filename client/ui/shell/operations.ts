// The shell operations the other screens call.
import {
  MEDIA_URL,
  gateway,
  getPriorityToken,
  getVoiceToken,
  groupChannels,
  listCategories,
  listChannels,
  listServers,
  localStore,
  useChannelStore,
  useServerStore,
} from '../../core';
import { setCommandPushToTalk, setPushToTalk } from '../../core/bridge';
import { MicrophoneError, commandNetSession, readPushToTalk, voiceSession, writePttKey, writePushToTalk } from '../../voice';
import { useVoiceNoticeStore } from './voiceNotice';

export async function reloadServers(): Promise<void> {
  useServerStore.getState().setServers(await listServers());
}

export async function reloadChannelTree(serverId: string): Promise<void> {
  const [channels, categories] = await Promise.all([listChannels(serverId), listCategories(serverId)]);
  // A tree answered for a server the user has since left must not replace the current one.
  if (useServerStore.getState().activeServerId !== serverId) return;
  useChannelStore.getState().setGroups(groupChannels(channels, categories), serverId);
}

/** Whether the microphone opens only while the push-to-talk key is held. */
export const pushToTalkMode = readPushToTalk;

/**
 * Turns push-to-talk mode on or off, here and in the desktop host's global key. In a room the
 * microphone closes at once when push-to-talk comes on, so nothing is sent until the key is held.
 */
export function setPushToTalkMode(on: boolean): void {
  writePushToTalk(on);
  void setPushToTalk(on);
  const session = voiceSession();
  if (on && session.room && !session.listenOnly) void session.setMic(false);
}

/** A new push-to-talk key; the desktop host's global key is armed again with it. */
export function setPushToTalkKey(accelerator: string): void {
  writePttKey(accelerator);
  if (pushToTalkMode()) void setPushToTalk(true, accelerator);
}

/** Joins a voice room; resolves to whether the user may publish audio and video there. */
export async function joinVoiceChannel(channelId: string): Promise<boolean> {
  const session = voiceSession();
  if (session.room === channelId) return true;
  const previous = session.room;
  const notice = useVoiceNoticeStore.getState();
  notice.clear();
  notice.setPending(channelId);
  session.prepare(MEDIA_URL);
  let microphone: MicrophoneError | null = null;
  try {
    const { token, can_publish } = await getVoiceToken(channelId);
    try {
      // The join opens the microphone (so a refused one is reported now, not at the first press);
      // in push-to-talk mode its track goes out muted and stays so until the key is held.
      await session.connect(MEDIA_URL, token, channelId, can_publish, !pushToTalkMode());
    } catch (e) {
      // Without a microphone the user is still in the room and hears it: announce the join.
      if (!(e instanceof MicrophoneError) || session.room !== channelId) throw e;
      microphone = e;
    }
    if (previous && previous !== channelId) gateway().voiceLeave(previous);
    gateway().voiceJoin(channelId);
    if (microphone) throw microphone;
    return can_publish;
  } finally {
    if (useVoiceNoticeStore.getState().pending === channelId) useVoiceNoticeStore.getState().setPending(null);
  }
}

/** The seat in a voice channel whose media connection ended without the user leaving is given up. */
export function voiceDropped(channelId: string): void {
  gateway().voiceLeave(channelId);
}

export async function leaveVoice(): Promise<void> {
  const session = voiceSession();
  const room = session.room;
  await session.disconnect();
  if (room) gateway().voiceLeave(room);
  await leaveCommandNet();
}

export async function joinCommandNet(serverId: string): Promise<void> {
  const session = commandNetSession();
  session.prepare(MEDIA_URL);
  const { token, room } = await getPriorityToken(serverId);
  await session.connect(MEDIA_URL, token, room, true);
  await session.setMic(false);
  await setCommandPushToTalk(true);
}

export async function leaveCommandNet(): Promise<void> {
  await commandNetSession().disconnect();
  await setCommandPushToTalk(false);
}

/** Turns desktop notifications on or off; resolves to whether they are now on. */
export async function setDesktopNotifications(enable: boolean): Promise<boolean> {
  if (!enable) {
    localStore.remove('tmh_notify');
    return false;
  }
  if (typeof Notification === 'undefined') return false;
  let permission = Notification.permission;
  if (permission === 'default') {
    try {
      permission = await Notification.requestPermission();
    } catch {
      permission = 'denied';
    }
  }
  if (permission !== 'granted') return false;
  localStore.set('tmh_notify', '1');
  return true;
}

export function desktopNotificationsOn(): boolean {
  return (
    localStore.get('tmh_notify') === '1' && typeof Notification !== 'undefined' && Notification.permission === 'granted'
  );
}
