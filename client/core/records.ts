// Records as the server sends and receives them (snake_case JSON). Only the fields the client reads
// or writes are typed; a record may carry more, which the client ignores. Ids are opaque strings,
// times ISO-8601 text, colours 24-bit RGB integers, byte blobs standard base64 text.

/** One sign-in of the account, as its owner sees it in the security settings. */
export interface SignInSession {
  id: string;
  /** what the device said it was (its browser or app text); may be empty */
  device: string;
  address: string;
  /** ms since the epoch */
  created_at: number;
  last_used_at: number;
  /** the sign-in this page runs on */
  current: boolean;
}

export interface Account {
  id: string;
  username: string;
  display_name: string;
  avatar_url?: string | null;
  card_banner_url?: string | null;
  /** language code */
  preferred_language?: string | null;
  totp_enabled: boolean;
}

export interface UserProfile {
  username: string;
  display_name: string;
  avatar_url?: string | null;
  card_banner_url?: string | null;
  /** number of servers shared with the current user */
  mutual_servers: number;
}

export interface Server {
  id: string;
  name: string;
  owner_id: string;
  icon_url?: string | null;
  banner_url?: string | null;
  chat_bg_url?: string | null;
  ticket_log_channel_id?: string | null;
}

export interface MemberPermissions {
  owner: boolean;
  /** permission bits, see permissions.ts */
  permissions: number;
}

export interface Channel {
  id: string;
  name: string;
  /** "voice" marks a voice channel; anything else is a text channel */
  kind: string;
  announcement?: boolean;
  e2ee?: boolean;
  position: number;
  category_id?: string | null;
  /** roles that may see the channel; absent or empty = everybody */
  role_ids?: string[];
  /** whether the caller may write (speak, in a voice channel) there; absent = yes */
  can_send?: boolean;
  /** one message per member per so many seconds; 0 or absent = off */
  slowmode_seconds?: number;
  /** one line of plain text for the channel's header; absent or null = none */
  topic?: string | null;
}

/** A usable invite of a server, as its list shows it. */
export interface InviteInfo {
  code: string;
  creator_id: string;
  uses: number;
  /** 0 = no limit */
  max_uses: number;
  /** ISO-8601 text, null = never */
  expires_at: string | null;
  created_at: string | null;
}

/** What a signed-out visitor holding an invite code may learn about its server. */
export interface InvitePreview {
  code: string;
  server: { id: string; name: string; icon_url: string | null };
}

export interface Category {
  id: string;
  name: string;
  position: number;
  role_ids?: string[];
}

export interface Member {
  user_id: string;
  username: string;
  display_name: string;
  nickname?: string | null;
  avatar_url?: string | null;
  role_ids?: string[];
  /** names of the held roles, "@everyone" included */
  roles?: string[];
  /** whether the member has a live gateway connection; older servers leave it out */
  status?: 'online' | 'offline';
}

export interface Role {
  id: string;
  name: string;
  permissions: number;
  /** 24-bit RGB */
  color?: number | null;
  /** shown as its own group in the member list */
  hoist: boolean;
  /** higher = more senior */
  position: number;
  /** the server's implicit role held by everybody */
  is_everyone: boolean;
}

export type OverrideTargetType = 'role' | 'member';

export interface ChannelOverride {
  target_type: OverrideTargetType;
  target_id: string;
  allow: number;
  deny: number;
}

export interface Attachment {
  url: string;
  name: string;
  /** MIME type; "image/..." is shown inline */
  content_type: string;
  /** bytes */
  size: number;
}

export type EmbedFont = 'sans' | 'display' | 'stat';
export type EmbedSize = 'sm' | 'md' | 'lg' | 'xl';

/** The one record whose keys are camelCase on the wire. */
export interface Embed {
  color: number;
  font: EmbedFont;
  titleSize: EmbedSize;
  bodySize: EmbedSize;
  title?: string;
  description?: string;
  url?: string;
  image?: string;
  footer?: string;
}

export interface Reaction {
  emoji: string;
  count: number;
  /** the current user is among the reactors */
  me: boolean;
}

export interface Message {
  id: string;
  channel_id: string;
  author_id: string;
  author_name: string;
  created_at: string;
  /** set once the author has changed the text */
  edited_at?: string | null;
  body: string;
  /** base64 of an MLS application message */
  ciphertext?: string | null;
  pinned?: boolean;
  reply_to?: string | null;
  reply_to_author?: string | null;
  reply_to_body?: string | null;
  reply_count?: number;
  thread_root?: string | null;
  event_id?: string | null;
  attachments?: Attachment[];
  embeds?: Embed[];
  reactions?: Reaction[];
}

export interface VoicePresenceEntry {
  user_id: string;
  name: string;
  avatar_url?: string | null;
}

export interface GuildEvent {
  id: string;
  title: string;
  kind: string;
  starts_at: string;
  description?: string | null;
}

export type SignupStatus = 'yes' | 'maybe' | 'no';
export type RoleSlot = 'tank' | 'healer' | 'dps';

export interface EventSignup {
  display_name: string;
  status: SignupStatus;
  role_slot: RoleSlot | null;
}

export type TicketStatus = 'open' | 'claimed' | 'closed';

export interface Ticket {
  id: string;
  /** shown as "#" + number */
  number: number;
  subject: string;
  body: string;
  status: TicketStatus;
  opener_id: string;
  opener_name: string;
  claimed_by_name?: string | null;
  resolution?: string | null;
  created_at: string;
}

/** The other participant of a direct conversation. */
export interface DirectConversation {
  channel_id: string;
  /** the other person */
  user_id?: string;
  display_name: string;
  avatar_url?: string | null;
}

/** Someone the current user has blocked. */
export interface BlockedUser {
  user_id: string;
  username: string;
  display_name: string;
  avatar_url?: string | null;
}

export interface CustomEmoji {
  id: string;
  /** 2 to 32 characters of a-z, 0-9 and "_" */
  name: string;
  url: string;
}

export interface SearchHit {
  id: string;
  channel_id: string;
  channel_name: string;
  author_name: string;
  body: string;
  created_at: string;
}

/** A GIF from the picker travels as an ordinary attachment with these values. */
export const GIF_ATTACHMENT_NAME = 'gif.gif';
export const GIF_CONTENT_TYPE = 'image/gif';
