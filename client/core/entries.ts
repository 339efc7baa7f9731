// What the stores hold and the screens draw (camelCase), made from the wire records by mappers.ts.
import type { Attachment, Embed } from './records';

export interface ServerEntry {
  id: string;
  name: string;
  /** badge initials */
  short: string;
  iconUrl?: string;
  bannerUrl?: string;
  chatBgUrl?: string;
  ticketLogChannelId?: string;
  active: boolean;
}

export type ChannelKind = 'announcement' | 'voice' | 'text';

export interface ChannelEntry {
  id: string;
  name: string;
  kind: ChannelKind;
  e2ee: boolean;
  position: number;
  categoryId: string | null;
  roleIds: string[];
  /** set when the member may read but not write there */
  readOnly?: true;
  /** the header's line of plain text, when the channel has one */
  topic?: string;
  /** one message per member per so many seconds (moderators exempt); absent = off */
  slowmodeSeconds?: number;
}

export const UNCATEGORISED_GROUP_ID = '_uncat';
export const UNCATEGORISED_GROUP_LABEL = 'Channels';

export interface ChannelGroup {
  /** category id, or "_uncat" */
  id: string;
  /** category name, or "Channels" */
  label: string;
  channels: ChannelEntry[];
  /** -1 for "_uncat" */
  position: number;
  roleIds: string[];
}

export type PresenceStatus = 'online' | 'idle' | 'dnd' | 'stream' | 'offline';
export type MemberRank = 'founder' | 'officer' | 'member';

export interface HoistRole {
  id: string;
  name: string;
  position: number;
}

export interface MemberEntry {
  /** the user id */
  id: string;
  name: string;
  avatarUrl?: string | null;
  status: PresenceStatus;
  role: 'founder' | 'member';
  roleIds: string[];
  /** "#rrggbb" or null; set when the shell loads members together with roles */
  roleColor?: string | null;
  hoistRole?: HoistRole | null;
}

export interface CurrentUser {
  id: string;
  name: string;
  avatarUrl?: string | null;
  status: 'online';
  role: 'member';
}

export interface ReactionEntry {
  emoji: string;
  count: number;
  reacted: boolean;
}

export interface MessageEntry {
  id: string;
  authorId: string;
  authorName: string;
  authorRole: 'founder' | 'member';
  /** local clock time, two-digit hour and minute */
  time: string;
  createdAt: string;
  body: string;
  ciphertext: string | null;
  pinned: boolean;
  replyToAuthor: string | null;
  replyToBody: string | null;
  /** the message replied to, so its quote can follow an edit or a deletion */
  replyToId?: string;
  /** the message replied to was deleted */
  replyGone?: true;
  /** the author changed the text after sending */
  edited?: true;
  replyCount: number;
  eventId: string | null;
  attachments: Attachment[];
  embeds: Embed[];
  reactions?: ReactionEntry[];
}

// The voice sessions (client/voice) produce these; the core only stores them, so the shapes live
// here where both the store and the sessions can reach them.
export interface VoicePeer {
  identity: string;
  name: string;
  isLocal: boolean;
  speaking: boolean;
  micOn: boolean;
  camOn: boolean;
  screenOn: boolean;
  /** a remote participant's screen share has sound that this page plays */
  screenAudio: boolean;
}

export interface VoiceSnapshot {
  connecting: boolean;
  connected: boolean;
  roomId: string | null;
  peers: VoicePeer[];
  micOn: boolean;
  deafened: boolean;
  listenOnly: boolean;
  camOn: boolean;
  screenOn: boolean;
}

export const IDLE_VOICE_SNAPSHOT: VoiceSnapshot = Object.freeze({
  connecting: false,
  connected: false,
  roomId: null,
  peers: [],
  micOn: false,
  deafened: false,
  listenOnly: false,
  camOn: false,
  screenOn: false,
}) as VoiceSnapshot;
