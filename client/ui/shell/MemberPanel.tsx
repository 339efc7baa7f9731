import { useMemberStore } from '../../core';
import { useT } from '../../core/i18n';
import { Avatar } from '../common/Avatar';

/** The right-hand column: the members of the active server. */
export function MemberPanel() {
  const t = useT();
  const members = useMemberStore((s) => s.members);
  return (
    <div className="flex h-full flex-col">
      <h3 className="flex h-12 shrink-0 items-center border-b border-line px-4 text-xs font-semibold uppercase tracking-wider text-mute">
        {t('nav.members')} — <span className="ml-1 font-stat text-sm">{members.length}</span>
      </h3>
      <ul className="min-h-0 flex-1 space-y-1 overflow-y-auto p-2">
        {members.map((m) => (
          <li key={m.id} className="flex items-center gap-2 rounded-md px-2 py-1.5 hover:bg-white/5">
            <Avatar name={m.name} url={m.avatarUrl} status={m.status} size={28} />
            <span
              className={'truncate text-sm ' + (m.role === 'founder' ? 'text-gold' : 'text-ink')}
              style={m.roleColor ? { color: m.roleColor } : undefined}
            >
              {m.name}
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}
