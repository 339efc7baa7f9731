import * as Dialog from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import {
  Permission,
  addMemberRole,
  colourText,
  getUser,
  hasPermission,
  listRoles,
  removeMemberRole,
  useBlockStore,
  useMemberStore,
  useServerStore,
  type MemberEntry,
  type Role,
  type UserProfile,
} from '../../core';
import { useT } from '../../core/i18n';
import { Avatar } from '../common/Avatar';
import { BlockButton } from '../common/BlockButton';
import { VolumeSlider } from '../common/VolumeSlider';
import { messagingAvailable, useMemberCardStore } from './cardStore';
import { alertDialog } from '../common/inPageDialog';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The profile card: a member's banner, names, roles (editable by role managers) and mutual servers. */
export function ProfileCard({ userId, member }: { userId: string; member: MemberEntry | undefined }) {
  const t = useT();
  const close = useMemberCardStore((s) => s.closeProfile);
  const myId = useMemberStore((s) => s.me?.id ?? '');
  const perms = useServerStore((s) => s.perms);
  const serverId = useServerStore((s) => s.activeServerId);
  const [profile, setProfile] = useState<UserProfile | null>(null);
  const [error, setError] = useState('');
  const [roles, setRoles] = useState<Role[]>([]);
  const memberRoleIds = member?.roleIds;
  const [held, setHeld] = useState<string[]>(memberRoleIds ?? []);
  const blocked = useBlockStore((s) => s.blocked[userId] === true);

  useEffect(() => setHeld(memberRoleIds ?? []), [memberRoleIds]);

  useEffect(() => {
    let stale = false;
    setProfile(null);
    setError('');
    getUser(userId)
      .then((p) => !stale && setProfile(p))
      .catch((e) => !stale && setError(errorText(e)));
    if (serverId) {
      listRoles(serverId)
        .then((list) => !stale && setRoles(list))
        .catch(() => !stale && setRoles([]));
    }
    return () => {
      stale = true;
    };
  }, [userId, serverId]);

  const own = userId === myId;
  const canEditRoles = !!member && !own && member.role !== 'founder' && hasPermission(perms, Permission.MANAGE_ROLES);
  const ranked = useMemo(() => roles.filter((r) => !r.is_everyone).sort((a, b) => b.position - a.position), [roles]);
  const heldRoles = ranked.filter((r) => held.includes(r.id));
  const unheld = ranked.filter((r) => !held.includes(r.id));

  async function change(roleId: string, add: boolean) {
    const before = held;
    setHeld(add ? [...held, roleId] : held.filter((id) => id !== roleId));
    try {
      await (add ? addMemberRole(serverId, userId, roleId) : removeMemberRole(serverId, userId, roleId));
      useServerStore.getState().refresh();
    } catch (e) {
      setHeld(before);
      await alertDialog(errorText(e));
    }
  }

  const banner = profile?.card_banner_url;
  return (
    <Dialog.Root open onOpenChange={(open) => !open && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-obsidian/75" onClick={close} />
        <Dialog.Content
          data-card="profile"
          data-user={userId}
          aria-describedby={undefined}
          className="fixed left-1/2 top-1/2 z-50 w-[calc(100vw-2rem)] max-w-[340px] -translate-x-1/2 -translate-y-1/2 overflow-hidden rounded-2xl border border-emerald/20 bg-card text-ink shadow-2xl shadow-black/70"
        >
          <div className="relative h-24">
            {banner ? (
              <img src={banner} alt="" className="h-full w-full object-cover" />
            ) : (
              <div className="h-full w-full" style={{ background: 'linear-gradient(135deg, rgb(var(--c-emerald) / 0.35), rgb(var(--c-cyber) / 0.25))' }} />
            )}
            <Dialog.Close className="icon-btn absolute right-2 top-2 bg-obsidian/60" aria-label={t('common.close')}>
              <X size={16} />
            </Dialog.Close>
          </div>
          <div className="-mt-9 px-4">
            <Avatar name={profile?.display_name || '?'} url={profile?.avatar_url} size={72} status={member?.status} />
          </div>
          <div className="space-y-3 p-4 pt-2">
            {error ? (
              <p role="alert" className="text-sm text-danger">{error}</p>
            ) : !profile ? (
              <p className="text-sm text-mute">{t('userCard.loading')}</p>
            ) : (
              <>
                <div>
                  <Dialog.Title className="font-display text-lg font-semibold">{profile.display_name || profile.username}</Dialog.Title>
                  <p className="text-sm text-mute">@{profile.username}</p>
                </div>
                <div>
                  <h4 className="mb-1 text-[11px] font-semibold uppercase tracking-wider text-mute">{t('userCard.roles')}</h4>
                  <div className="flex flex-wrap gap-1.5" data-roles="">
                    {heldRoles.length === 0 && <span className="text-sm text-mute">{t('userCard.noRoles')}</span>}
                    {heldRoles.map((r) => (
                      <span key={r.id} data-role-chip={r.name} className="inline-flex items-center gap-1 rounded-full border border-line px-2 py-0.5 text-xs">
                        <span className="h-2 w-2 rounded-full" style={{ background: r.color != null ? colourText(r.color) : '#6b7280' }} />
                        <span style={r.color != null ? { color: colourText(r.color) } : undefined}>{r.name}</span>
                        {canEditRoles && (
                          <button
                            type="button"
                            className="ml-0.5 text-mute hover:text-danger"
                            aria-label={t('userCard.removeRole')}
                            title={t('userCard.removeRole')}
                            onClick={() => void change(r.id, false)}
                          >
                            <X size={11} />
                          </button>
                        )}
                      </span>
                    ))}
                  </div>
                  {canEditRoles && unheld.length > 0 && (
                    <select
                      className="field mt-2 py-1"
                      name="addRole"
                      value=""
                      onChange={(e) => e.target.value && void change(e.target.value, true)}
                    >
                      <option value="">{t('userCard.addRole')}</option>
                      {unheld.map((r) => (
                        <option key={r.id} value={r.id}>
                          {r.name}
                        </option>
                      ))}
                    </select>
                  )}
                </div>
                <p className="text-xs text-mute">
                  {profile.mutual_servers === 1
                    ? t('userCard.mutualServersOne', { count: 1 })
                    : t('userCard.mutualServersOther', { count: profile.mutual_servers })}
                </p>
                {!own && (
                  <div className="space-y-2" data-volumes="">
                    <VolumeSlider identity={userId} kind="voice" />
                    <VolumeSlider identity={userId} kind="screen" />
                  </div>
                )}
                {!own && !blocked && messagingAvailable() && (
                  <button
                    type="button"
                    className="w-full rounded-lg border border-emerald/50 bg-emerald/10 px-3 py-2 text-sm font-semibold text-emerald hover:bg-emerald/20"
                    onClick={() => {
                      messagingAvailable()?.(userId);
                      close();
                    }}
                  >
                    {t('userCard.message')}
                  </button>
                )}
                {!own && <BlockButton userId={userId} name={profile.display_name || profile.username} />}
              </>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
