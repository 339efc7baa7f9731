import {
  Permission,
  addMemberRole,
  assignableRoles,
  banMember,
  canActOnMember,
  kickMember,
  memberRank,
  useServerStore,
} from '../../core';
import { useT } from '../../core/i18n';
import { Avatar } from '../common/Avatar';
import { useRoster } from './roster';
import type { TabProps } from './ServerSettingsDialog';

/** Every member with their roles; role giving, kicks and bans on members ranked below the user. */
export function MembersTab({ server }: TabProps) {
  const t = useT();
  const ownerId = useServerStore((s) => s.ownerById[server.id] ?? '');
  const { roles, members, reload, myId, perms, myRank } = useRoster(server.id);
  const giveable = assignableRoles(roles, myRank);

  const act = (request: Promise<void>) =>
    void request.then(reload, () => {
      // a refused action leaves the tab as it was
    });

  return (
    <ul className="space-y-1" data-list="members">
      {members.map((m) => {
        const entry = { id: m.user_id, roleIds: m.role_ids ?? [] };
        const theirRank = memberRank(entry, ownerId, roles);
        const may = (bit: number) => canActOnMember(perms, bit, myId, myRank, entry, theirRank);
        const name = m.display_name || m.username;
        const names = (m.roles ?? []).filter((n) => n !== '@everyone');
        return (
          <li key={m.user_id} data-member-row={name} className="flex items-center gap-3 rounded-lg px-2 py-2 hover:bg-white/5">
            <Avatar name={name} url={m.avatar_url} size={32} showStatus={false} />
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2 truncate text-sm font-semibold">
                {name}
                {m.user_id === ownerId && (
                  <span className="rounded border border-gold/50 bg-gold/10 px-1 text-[10px] uppercase text-gold">{t('serverSettings.owner')}</span>
                )}
              </div>
              <div className="truncate text-xs text-mute">{names.length > 0 ? names.join(', ') : t('serverSettings.noRoles')}</div>
            </div>
            {may(Permission.MANAGE_ROLES) && giveable.length > 0 && (
              <select
                className="field w-36 py-1 text-xs"
                name="giveRole"
                value=""
                onChange={(e) => e.target.value && act(addMemberRole(server.id, m.user_id, e.target.value))}
              >
                <option value="">{t('serverSettings.addRoleOption')}</option>
                {giveable.map((r) => (
                  <option key={r.id} value={r.id}>
                    {r.name}
                  </option>
                ))}
              </select>
            )}
            {may(Permission.KICK_MEMBERS) && (
              <button type="button" data-action="kick" className="rounded-md border border-line px-2 py-1 text-xs text-danger hover:bg-danger/10" onClick={() => act(kickMember(server.id, m.user_id))}>
                {t('serverSettings.kick')}
              </button>
            )}
            {may(Permission.BAN_MEMBERS) && (
              <button type="button" data-action="ban" className="rounded-md border border-danger/50 px-2 py-1 text-xs font-semibold text-danger hover:bg-danger/10" onClick={() => act(banMember(server.id, m.user_id))}>
                {t('serverSettings.ban')}
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}
