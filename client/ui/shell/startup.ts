// The start-up sequence after sign-in and the per-server load. Each takes a `stale` test that the
// caller flips on teardown, so an answer that arrives late never overwrites newer state.
import {
  ensureFreshSession,
  gateway,
  getMe,
  getMyPermissions,
  groupChannels,
  hasSession,
  joinInvite,
  listCategories,
  listChannels,
  listConversations,
  listEmoji,
  listMembers,
  listRoles,
  listServers,
  reloadBlocks,
  sessionStore,
  toCurrentUser,
  toMemberEntry,
  useEmojiStore,
  useChannelStore,
  useConversationStore,
  useMemberStore,
  useServerConfigStore,
  useServerStore,
  useTranslationTargetStore,
  withRoleExtras,
  KEY_PENDING_INVITE,
  type Role,
} from '../../core';

export const PENDING_INVITE_KEY = KEY_PENDING_INVITE;

export async function runStartup(stale: () => boolean): Promise<void> {
  if (!hasSession()) return;
  await ensureFreshSession();
  if (stale()) return;

  const url = new URL(window.location.href);
  const fromAddress = url.searchParams.get('invite');
  const pending = fromAddress ?? sessionStore.get(PENDING_INVITE_KEY);
  if (pending) {
    try {
      await joinInvite(pending.trim());
    } catch {
      /* an invite that no longer works is dropped silently */
    }
    sessionStore.remove(PENDING_INVITE_KEY);
    if (fromAddress !== null) window.history.replaceState(window.history.state, '', url.pathname);
    if (stale()) return;
  }

  void useServerConfigStore.getState().load();
  const account = await getMe();
  if (stale()) return;
  useMemberStore.getState().setMe(toCurrentUser(account));
  if (account.preferred_language) useTranslationTargetStore.getState().setTarget(account.preferred_language);

  const servers = await listServers();
  if (stale()) return;
  useServerStore.getState().setServers(servers);

  void reloadBlocks();
  void listConversations()
    .then((list) => {
      if (stale()) return;
      const ids = list.map((c) => c.channel_id);
      useConversationStore.getState().setDmChannels(ids);
      for (const id of ids) gateway().subscribe(id);
    })
    .catch(() => {});
}

export async function loadServer(serverId: string, stale: () => boolean): Promise<void> {
  const [channels, categories, members, roles] = await Promise.all([
    listChannels(serverId),
    listCategories(serverId),
    listMembers(serverId),
    listRoles(serverId).catch((): Role[] => []),
  ]);
  if (stale()) return;
  useChannelStore.getState().setGroups(groupChannels(channels, categories), serverId);
  const ownerId = useServerStore.getState().ownerById[serverId] ?? '';
  useMemberStore
    .getState()
    .setMembers(members.map((m) => withRoleExtras(toMemberEntry(m, ownerId), roles)));

  // A rename or a new icon reaches the other members as a reload of the server's data.
  void listServers()
    .then((list) => {
      if (!stale()) useServerStore.getState().setServers(list);
    })
    .catch(() => {});
  void getMyPermissions(serverId)
    .then((p) => {
      if (!stale()) useServerStore.getState().setPerms(p);
    })
    .catch(() => {});
  void listEmoji(serverId)
    .then((list) => {
      if (!stale()) useEmojiStore.getState().setEmoji(list);
    })
    .catch(() => {});
}
