import { Permission, hasPermission, type InviteInfo, type MemberPermissions } from '../../core';
import type { Translate } from '../../core/i18n';

/** Whoever made an invite may take it back; so may anyone who manages the server. */
export function mayRevoke(invite: InviteInfo, myId: string, perms: MemberPermissions | null): boolean {
  return (myId !== '' && invite.creator_id === myId) || hasPermission(perms, Permission.MANAGE_SERVER);
}

export function usesText(invite: InviteInfo, t: Translate): string {
  return invite.max_uses > 0
    ? t('serverSettings.inviteUses', { uses: invite.uses, max: invite.max_uses })
    : t('serverSettings.inviteUsesNoLimit', { uses: invite.uses });
}

/** When it runs out, in the reader's language and their own time zone. */
export function expiryText(invite: InviteInfo, t: Translate, locale: string): string {
  const at = invite.expires_at ? new Date(invite.expires_at) : null;
  if (!at || Number.isNaN(at.getTime())) return t('serverSettings.inviteNeverExpires');
  return t('serverSettings.inviteExpires', {
    when: at.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' }),
  });
}
