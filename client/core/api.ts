// Every REST operation of the server, by name. Screens and managers call these and never build
// paths themselves. Ids go into paths as the opaque strings they are; only the search text is
// URI-encoded. Body keys are written in a fixed order.
import { apiDownload, apiRequest, base64ToBytes, bytesToBase64, clearSession, getRefreshToken, storeSession, uploadFile } from './session';
import type {
  Account,
  BlockedUser,
  Category,
  Channel,
  ChannelOverride,
  CustomEmoji,
  DirectConversation,
  EventSignup,
  GuildEvent,
  InviteInfo,
  InvitePreview,
  Member,
  MemberPermissions,
  Message,
  Role,
  RoleSlot,
  SearchHit,
  Server,
  SignInSession,
  SignupStatus,
  Ticket,
  UserProfile,
} from './records';

export { uploadFile };

const post = (body?: unknown) => ({
  method: 'POST',
  body: body === undefined ? undefined : JSON.stringify(body),
});
const patch = (body: unknown) => ({ method: 'PATCH', body: JSON.stringify(body) });
const del = { method: 'DELETE' };

interface TokenAnswer {
  access_token: string;
  refresh_token: string;
  user: Account;
}

function keepTokens(answer: TokenAnswer): Account {
  storeSession(answer.access_token, answer.refresh_token);
  return answer.user;
}

// ---- account and sign-in ----

/**
 * Signs in. When the server asks for a second factor the result is the challenge text (pass it to
 * `loginTwoFactor`) and no tokens are stored; otherwise the tokens are stored and the Account is
 * returned.
 */
export async function login(username: string, password: string): Promise<string | Account> {
  const answer = await apiRequest<
    Partial<TokenAnswer> & { twofa_required?: boolean; challenge?: string }
  >('/auth/login', post({ username, password }), false);
  if (answer.twofa_required === true && typeof answer.challenge === 'string' && answer.challenge !== '') {
    return answer.challenge;
  }
  return keepTokens(answer as TokenAnswer);
}

export async function loginTwoFactor(challenge: string, code: string): Promise<Account> {
  return keepTokens(
    await apiRequest<TokenAnswer>('/auth/login/2fa', post({ challenge, code }), false),
  );
}

export async function register(
  username: string,
  password: string,
  displayName: string,
  preferredLanguage: string | null,
): Promise<Account> {
  return keepTokens(
    await apiRequest<TokenAnswer>(
      '/auth/register',
      post({
        username,
        password,
        display_name: displayName,
        preferred_language: preferredLanguage ?? null,
      }),
      false,
    ),
  );
}

export async function recoverAccount(username: string, code: string, newPassword: string): Promise<void> {
  await apiRequest('/auth/recover', post({ username, code, new_password: newPassword }), false);
}

/**
 * Signs out: the server ends this sign-in (a copy of its refresh token stops working too), then
 * the tokens are forgotten here. A server that cannot be reached does not keep anyone signed in
 * on this device.
 */
export async function logout(): Promise<void> {
  const token = getRefreshToken();
  try {
    if (token) await apiRequest('/auth/logout', post({ refresh_token: token }), false);
  } catch {
    // Forgetting the tokens below is what this device can still do.
  } finally {
    clearSession();
  }
}

/** The account's sign-ins, most recently used first. */
export async function listSessions(): Promise<SignInSession[]> {
  return (await apiRequest<{ sessions: SignInSession[] }>('/auth/sessions')).sessions;
}

export async function endSession(sessionId: string): Promise<void> {
  await apiRequest(`/auth/sessions/${sessionId}`, del);
}

/** Ends every sign-in of the account, this one included; the tokens here are forgotten. */
export async function signOutEverywhere(): Promise<void> {
  await apiRequest('/auth/sessions', del);
  clearSession();
}

/** Changes the password; `code` (a two-factor or recovery code) where two-factor sign-in is on. Other sign-ins end. */
export async function changePassword(currentPassword: string, newPassword: string, code?: string): Promise<void> {
  await apiRequest(
    '/auth/password',
    post({ current_password: currentPassword, new_password: newPassword, code: code ?? null }),
  );
}

/** Everything of the account's on this server as one JSON document, for the user to keep. */
export function exportMyData(): Promise<Blob> {
  return apiDownload('/auth/me/export');
}

/** Deletes the account for good; `code` where two-factor sign-in is on. The tokens here are forgotten. */
export async function deleteAccount(password: string, code?: string): Promise<void> {
  await apiRequest('/auth/me', { method: 'DELETE', body: JSON.stringify({ password, code: code ?? null }) });
  clearSession();
}

/** Hands the server to another member; the owner's password (and code) confirm it. */
export function transferServer(serverId: string, userId: string, password: string, code?: string): Promise<Server> {
  return apiRequest<Server>(`/servers/${serverId}/transfer`, post({ user_id: userId, password, code: code ?? null }));
}

export function getMe(): Promise<Account> {
  return apiRequest<Account>('/auth/me');
}

/** All four keys are always sent; a missing value goes as null. */
export function updateMe(
  displayName: string | null,
  avatarUrl?: string | null,
  cardBannerUrl?: string | null,
  preferredLanguage?: string | null,
): Promise<Account> {
  return apiRequest<Account>(
    '/auth/me',
    patch({
      display_name: displayName ?? null,
      avatar_url: avatarUrl ?? null,
      card_banner_url: cardBannerUrl ?? null,
      preferred_language: preferredLanguage ?? null,
    }),
  );
}

export function setupTwoFactor(): Promise<{ otpauth_url: string; secret: string }> {
  return apiRequest('/auth/2fa/setup', post());
}

export function enableTwoFactor(code: string, password: string): Promise<{ recovery_codes: string[] }> {
  return apiRequest('/auth/2fa/enable', post({ code, password }));
}

export async function disableTwoFactor(password: string): Promise<void> {
  await apiRequest('/auth/2fa/disable', post({ password }));
}

/** New account recovery codes (the old ones stop working); the current password proves it is the owner. */
export function regenerateRecoveryCodes(password: string): Promise<{ recovery_codes: string[] }> {
  return apiRequest('/auth/recovery-codes', post({ password }));
}

export function getUser(userId: string): Promise<UserProfile> {
  return apiRequest<UserProfile>(`/users/${userId}`);
}

// ---- blocking ----

/** Blocks the user: no conversation between the two until it is lifted. */
export async function blockUser(userId: string): Promise<void> {
  await apiRequest(`/users/${userId}/block`, { method: 'PUT' });
}

export async function unblockUser(userId: string): Promise<void> {
  await apiRequest(`/users/${userId}/block`, del);
}

export function listBlocks(): Promise<BlockedUser[]> {
  return apiRequest<BlockedUser[]>('/users/me/blocks');
}

// ---- servers, membership and invites ----

export function listServers(): Promise<Server[]> {
  return apiRequest<Server[]>('/servers');
}

export async function createServer(name: string): Promise<Server> {
  const answer = await apiRequest<{ server: Server }>('/servers', post({ name }));
  return answer.server;
}

export interface ServerChanges {
  name?: string;
  icon_url?: string | null;
  banner_url?: string | null;
  chat_bg_url?: string | null;
  /** a plain text channel of the server, or null for none (tickets off) */
  ticket_log_channel_id?: string | null;
}

export async function updateServer(serverId: string, changes: ServerChanges): Promise<void> {
  await apiRequest(`/servers/${serverId}`, patch(changes));
}

export async function deleteServer(serverId: string): Promise<void> {
  await apiRequest(`/servers/${serverId}`, del);
}

export async function leaveServer(serverId: string): Promise<void> {
  await apiRequest(`/servers/${serverId}/leave`, post());
}

export function getMyPermissions(serverId: string): Promise<MemberPermissions> {
  return apiRequest<MemberPermissions>(`/servers/${serverId}/me`);
}

export function listMembers(serverId: string): Promise<Member[]> {
  return apiRequest<Member[]>(`/servers/${serverId}/members`);
}

export async function kickMember(serverId: string, userId: string): Promise<void> {
  await apiRequest(`/servers/${serverId}/members/${userId}`, del);
}

export async function banMember(serverId: string, userId: string): Promise<void> {
  await apiRequest(`/servers/${serverId}/bans`, post({ user_id: userId }));
}

export interface InviteOptions {
  expires_in_hours?: number | null;
  max_uses?: number | null;
}

/** Without options the body is an empty JSON object. */
export async function createInvite(serverId: string, options?: InviteOptions): Promise<string> {
  const answer = await apiRequest<{ code: string }>(`/servers/${serverId}/invites`, post(options ?? {}));
  return answer.code;
}

/** The server's usable invites, newest first (a member who may not manage the server gets their own). */
export function listInvites(serverId: string): Promise<InviteInfo[]> {
  return apiRequest<InviteInfo[]>(`/servers/${serverId}/invites`);
}

export async function revokeInvite(code: string): Promise<void> {
  await apiRequest(`/invites/${code}`, del);
}

/** Open: the server an invite leads to, for a visitor who has not signed in yet. */
export function previewInvite(code: string): Promise<InvitePreview> {
  return apiRequest<InvitePreview>(`/invites/${encodeURIComponent(code)}`, {}, false);
}

/** Joins the server behind an invite code; answers its id. */
export async function joinInvite(code: string): Promise<string> {
  const answer = await apiRequest<{ server_id: string }>(`/invites/${code}`, post());
  return answer.server_id;
}

// ---- channels, categories, roles and overrides ----

export function listChannels(serverId: string): Promise<Channel[]> {
  return apiRequest<Channel[]>(`/servers/${serverId}/channels`);
}

export interface ChannelFields {
  name: string;
  kind: 'text' | 'voice';
  e2ee?: boolean;
  category_id?: string | null;
  announcement?: boolean;
  priority?: boolean;
}

export function createChannel(serverId: string, fields: ChannelFields): Promise<Channel> {
  return apiRequest<Channel>(`/servers/${serverId}/channels`, post(fields));
}

export interface VisibilityChanges {
  name?: string;
  role_ids?: string[];
  /** channels only: one message per member per so many seconds, 0 = off */
  slowmode_seconds?: number;
}

export interface ChannelChanges extends VisibilityChanges {
  /** null (or blank) clears it */
  topic?: string | null;
}

export async function updateChannel(channelId: string, changes: ChannelChanges): Promise<void> {
  await apiRequest(`/channels/${channelId}`, patch(changes));
}

export async function deleteChannel(channelId: string): Promise<void> {
  await apiRequest(`/channels/${channelId}`, del);
}

export interface ChannelPlacement {
  id: string;
  category_id: string | null;
  position: number;
}

/** `channels` covers every channel of the server. */
export async function reorderChannels(serverId: string, channels: ChannelPlacement[]): Promise<void> {
  await apiRequest(`/servers/${serverId}/channels/reorder`, post({ channels }));
}

export function listCategories(serverId: string): Promise<Category[]> {
  return apiRequest<Category[]>(`/servers/${serverId}/categories`);
}

export function createCategory(serverId: string, name: string): Promise<Category> {
  return apiRequest<Category>(`/servers/${serverId}/categories`, post({ name }));
}

export async function updateCategory(categoryId: string, changes: VisibilityChanges): Promise<void> {
  await apiRequest(`/categories/${categoryId}`, patch(changes));
}

export async function deleteCategory(categoryId: string): Promise<void> {
  await apiRequest(`/categories/${categoryId}`, del);
}

export interface Placement {
  id: string;
  position: number;
}

export async function reorderCategories(serverId: string, categories: Placement[]): Promise<void> {
  await apiRequest(`/servers/${serverId}/categories/reorder`, post({ categories }));
}

export function listRoles(serverId: string): Promise<Role[]> {
  return apiRequest<Role[]>(`/servers/${serverId}/roles`);
}

export async function createRole(
  serverId: string,
  name: string,
  permissions: number,
  color: number | null = null,
  hoist = false,
): Promise<void> {
  await apiRequest(`/servers/${serverId}/roles`, post({ name, permissions, color, hoist }));
}

export async function updateRole(
  serverId: string,
  roleId: string,
  name: string,
  permissions: number,
  color: number | null,
  hoist = false,
): Promise<void> {
  await apiRequest(`/servers/${serverId}/roles/${roleId}`, patch({ name, permissions, color, hoist }));
}

export async function deleteRole(serverId: string, roleId: string): Promise<void> {
  await apiRequest(`/servers/${serverId}/roles/${roleId}`, del);
}

export async function reorderRoles(serverId: string, roles: Placement[]): Promise<void> {
  await apiRequest(`/servers/${serverId}/roles/reorder`, post({ roles }));
}

export async function addMemberRole(serverId: string, userId: string, roleId: string): Promise<void> {
  await apiRequest(`/servers/${serverId}/members/${userId}/roles`, post({ role_id: roleId }));
}

export async function removeMemberRole(serverId: string, userId: string, roleId: string): Promise<void> {
  await apiRequest(`/servers/${serverId}/members/${userId}/roles/${roleId}`, del);
}

export function listOverrides(channelId: string): Promise<ChannelOverride[]> {
  return apiRequest<ChannelOverride[]>(`/channels/${channelId}/overrides`);
}

export async function setOverride(channelId: string, override: ChannelOverride): Promise<void> {
  await apiRequest(
    `/channels/${channelId}/overrides`,
    post({
      target_type: override.target_type,
      target_id: override.target_id,
      allow: override.allow,
      deny: override.deny,
    }),
  );
}

export async function deleteOverride(channelId: string, targetType: string, targetId: string): Promise<void> {
  await apiRequest(`/channels/${channelId}/overrides/${targetType}/${targetId}`, del);
}

export function listEmoji(serverId: string): Promise<CustomEmoji[]> {
  return apiRequest<CustomEmoji[]>(`/servers/${serverId}/emoji`);
}

export async function addEmoji(serverId: string, name: string, url: string): Promise<void> {
  await apiRequest(`/servers/${serverId}/emoji`, post({ name, url }));
}

export async function deleteEmoji(serverId: string, emojiId: string): Promise<void> {
  await apiRequest(`/servers/${serverId}/emoji/${emojiId}`, del);
}

// ---- messages, voice, events, conversations, tickets, search and translation ----

/** Newest first; with `before`, only messages older than that message id (the previous page). */
export function listMessages(channelId: string, limit = 50, before?: string | null): Promise<Message[]> {
  const older = before ? `&before=${encodeURIComponent(before)}` : '';
  return apiRequest<Message[]>(`/channels/${channelId}/messages?limit=${limit}${older}`);
}

export function listPins(channelId: string): Promise<Message[]> {
  return apiRequest<Message[]>(`/channels/${channelId}/pins`);
}

/** The replies of a thread, oldest first. */
export function listThread(channelId: string, rootId: string, limit = 100): Promise<Message[]> {
  return apiRequest<Message[]>(`/channels/${channelId}/threads/${rootId}?limit=${limit}`);
}

export function getVoiceToken(channelId: string): Promise<{ token: string; can_publish: boolean }> {
  return apiRequest(`/channels/${channelId}/voice-token`, post());
}

export function getPriorityToken(serverId: string): Promise<{ token: string; room: string }> {
  return apiRequest(`/servers/${serverId}/priority-token`, post());
}

/** `description` is trimmed; empty or absent goes as null. */
export function createEvent(
  serverId: string,
  title: string,
  startsAt: string,
  kind: string,
  description?: string | null,
): Promise<GuildEvent> {
  const text = (description ?? '').trim();
  return apiRequest<GuildEvent>(
    `/servers/${serverId}/events`,
    post({ title, starts_at: startsAt, kind, description: text === '' ? null : text }),
  );
}

export async function signUpForEvent(
  eventId: string,
  status: SignupStatus,
  roleSlot: RoleSlot | null,
): Promise<void> {
  await apiRequest(`/events/${eventId}/signup`, post({ status, role_slot: roleSlot }));
}

export function listEventSignups(eventId: string): Promise<EventSignup[]> {
  return apiRequest<EventSignup[]>(`/events/${eventId}/signups`);
}

export function listConversations(): Promise<DirectConversation[]> {
  return apiRequest<DirectConversation[]>('/dms');
}

export function openConversation(userId: string): Promise<DirectConversation> {
  return apiRequest<DirectConversation>('/dms', post({ user_id: userId }));
}

export function createTicket(serverId: string, subject: string, body: string): Promise<Ticket> {
  return apiRequest<Ticket>(`/servers/${serverId}/tickets`, post({ subject, body }));
}

/** Tickets a page at a time (the server's own page size when `limit` is absent). */
export const TICKET_PAGE = 50;

/** Newest first; with `before`, only tickets older than that ticket id (the next page). */
export function listTickets(serverId: string, page: { limit?: number; before?: string | null } = {}): Promise<Ticket[]> {
  const query = new URLSearchParams();
  if (page.limit) query.set('limit', String(page.limit));
  if (page.before) query.set('before', page.before);
  const tail = query.toString() ? `?${query.toString()}` : '';
  return apiRequest<Ticket[]>(`/servers/${serverId}/tickets${tail}`);
}

export async function claimTicket(ticketId: string): Promise<void> {
  await apiRequest(`/tickets/${ticketId}/claim`, post());
}

export async function closeTicket(ticketId: string, resolution: string): Promise<void> {
  await apiRequest(`/tickets/${ticketId}/close`, post({ resolution }));
}

export function searchMessages(serverId: string, query: string): Promise<SearchHit[]> {
  return apiRequest<SearchHit[]>(`/servers/${serverId}/search?q=${encodeURIComponent(query)}`);
}

export function translateText(
  text: string,
  target: string,
  source?: string | null,
): Promise<{ translated_text: string; detected_language: string }> {
  return apiRequest('/translate', post({ q: text, target, source: source || 'auto' }));
}

export function listTranslationLanguages(): Promise<{ code: string; name: string }[]> {
  return apiRequest('/translate/languages');
}

/** What this server has set up; `single_connection` is null while its media server cannot be reached. */
export interface ServerConfig {
  translator: boolean;
  voice: boolean;
  single_connection: boolean | null;
}

export function getServerConfig(): Promise<ServerConfig> {
  return apiRequest('/config');
}

// ---- MLS delivery ----

export async function uploadKeyPackages(packages: Uint8Array[]): Promise<number> {
  const answer = await apiRequest<{ stored: number }>(
    '/keys/packages',
    post({ packages: packages.map(bytesToBase64) }),
  );
  return answer.stored;
}

/** Unclaimed key packages of the current user. */
export async function countKeyPackages(): Promise<number> {
  const answer = await apiRequest<{ count: number }>('/keys/packages/count');
  return answer.count;
}

/** One key package of the user; an empty array when none was left. */
export async function claimKeyPackage(userId: string): Promise<Uint8Array> {
  const answer = await apiRequest<{ data?: string | null }>(`/keys/packages/${userId}/claim`, post());
  return answer.data ? base64ToBytes(answer.data) : new Uint8Array(0);
}

export interface MlsDelivery {
  recipientId: string;
  kind: 'welcome' | 'commit';
  data: Uint8Array;
}

/** A delivery the server did not queue, by its place in the batch; the others were queued. */
export interface RefusedDelivery {
  index: number;
  recipient_id: string;
  error: string;
}

/** Queues a batch; each delivery is judged on its own, and the refused ones come back. */
export async function sendMlsMessages(channelId: string, messages: MlsDelivery[]): Promise<RefusedDelivery[]> {
  const answer = await apiRequest<{ refused?: RefusedDelivery[] } | undefined>(
    `/channels/${channelId}/mls`,
    post({
      messages: messages.map((m) => ({
        recipient_id: m.recipientId,
        kind: m.kind,
        data: bytesToBase64(m.data),
      })),
    }),
  );
  return answer?.refused ?? [];
}

export async function storeMlsBackup(bytes: Uint8Array): Promise<void> {
  await apiRequest('/mls/backup', post({ data: bytesToBase64(bytes) }));
}

/** The stored backup, or null on any failure (none stored, network, server). */
export async function fetchMlsBackup(): Promise<Uint8Array | null> {
  try {
    const answer = await apiRequest<{ data?: string | null }>('/mls/backup');
    if (!answer || typeof answer.data !== 'string') return null;
    return base64ToBytes(answer.data);
  } catch {
    return null;
  }
}

/** A pending delivery with every field the server sent and `data` decoded. */
export interface MlsInboxEntry {
  kind: string;
  channel_id: string;
  data: Uint8Array;
  [field: string]: unknown;
}

/** Pages asked for in one go; a longer backlog is picked up by the next poll. */
export const MLS_INBOX_PAGES = 16;

/**
 * Pending deliveries, oldest first. The server answers in bounded pages and says `more` while
 * some are left, so this asks again until the inbox is drained (or the page budget is spent).
 */
export async function fetchMlsInbox(): Promise<MlsInboxEntry[]> {
  const entries: MlsInboxEntry[] = [];
  for (let page = 0; page < MLS_INBOX_PAGES; page++) {
    const answer = await apiRequest<{ messages?: Array<Record<string, unknown>>; more?: boolean }>('/mls/inbox');
    const messages = answer?.messages ?? [];
    for (const m of messages) {
      entries.push({
        ...m,
        kind: String(m.kind ?? ''),
        channel_id: String(m.channel_id ?? ''),
        data: typeof m.data === 'string' ? base64ToBytes(m.data) : new Uint8Array(0),
      });
    }
    if (answer?.more !== true || messages.length === 0) break;
  }
  return entries;
}
