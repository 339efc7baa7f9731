import { Crown, Filter, RefreshCw } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { RANK_NAME_CLASS, useMemberStore, useServerStore, type MemberEntry } from '../../core';
import { LanguageStore, useT } from '../../core/i18n';
import { Avatar } from '../common/Avatar';
import { useMemberCardStore } from '../members/cardStore';
import { filterMembers, groupMembers } from '../members/grouping';
import { MemberMenu } from '../members/MemberMenu';
import { ProfileCard } from '../members/ProfileCard';

/** The right-hand column: the members of the active server, grouped, with their cards. */
export function MemberPanel() {
  const t = useT();
  const lang = LanguageStore((s) => s.lang);
  const members = useMemberStore((s) => s.members);
  const noServer = useServerStore((s) => s.loaded && !s.activeServerId);
  const [filterShown, setFilterShown] = useState(false);
  const [filter, setFilter] = useState('');
  const [spinning, setSpinning] = useState(false);
  const spinTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const profileUserId = useMemberCardStore((s) => s.profileUserId);
  const menu = useMemberCardStore((s) => s.menu);

  useEffect(() => () => void (spinTimer.current && clearTimeout(spinTimer.current)), []);

  const groups = useMemo(
    () => groupMembers(filterMembers(members, filter), { owner: t('memberMenu.ownerGroup'), members: t('nav.members') }, lang),
    [members, filter, t, lang],
  );

  const refresh = () => {
    useServerStore.getState().refresh();
    setSpinning(true);
    if (spinTimer.current) clearTimeout(spinTimer.current);
    spinTimer.current = setTimeout(() => setSpinning(false), 600);
  };

  const menuMember = menu ? members.find((m) => m.id === menu.userId) : undefined;
  const profileMember = profileUserId ? members.find((m) => m.id === profileUserId) : undefined;

  return (
    <div className="flex h-full flex-col" data-panel="members">
      <div className="flex h-12 shrink-0 items-center gap-1 border-b border-line pl-4 pr-2">
        <h3 className="flex-1 text-xs font-semibold uppercase tracking-wider text-mute">{t('nav.members')}</h3>
        <button
          type="button"
          className={'icon-btn ' + (filterShown ? 'bg-emerald/10 text-emerald' : '')}
          aria-label={t('members.filter')}
          title={t('members.filter')}
          aria-pressed={filterShown}
          onClick={() => {
            if (filterShown) setFilter('');
            setFilterShown(!filterShown);
          }}
        >
          <Filter size={15} />
        </button>
        <button type="button" className="icon-btn" aria-label={t('members.refresh')} title={t('members.refresh')} onClick={refresh}>
          <RefreshCw size={15} className={spinning ? 'animate-spin' : ''} />
        </button>
      </div>
      {filterShown && (
        <div className="border-b border-line p-2">
          <input
            className="field"
            name="memberFilter"
            autoFocus
            placeholder={t('members.filterPlaceholder')}
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto p-2">
        {noServer ? (
          <p className="px-2 py-4 text-sm text-mute" data-empty="no-server">
            {t('members.noServer')}
          </p>
        ) : members.length === 0 ? (
          <p className="px-2 py-4 text-sm text-mute">{t('members.loading')}</p>
        ) : groups.length === 0 ? (
          <p className="px-2 py-4 text-sm text-mute" data-empty="no-match">
            {t('members.noMatch', { q: filter.trim() })}
          </p>
        ) : (
          groups.map((g) => (
            <section key={g.key} data-member-group={g.key} className="mb-3">
              <h4 className="px-2 pb-1 text-[11px] font-semibold uppercase tracking-wider text-mute">
                {g.name} — {g.members.length}
              </h4>
              <ul className="space-y-0.5">
                {g.members.map((m) => (
                  <MemberRow key={m.id} member={m} />
                ))}
              </ul>
            </section>
          ))
        )}
      </div>
      {profileUserId && <ProfileCard userId={profileUserId} member={profileMember} />}
      {menu && menuMember && <MemberMenu member={menuMember} x={menu.x} y={menu.y} />}
    </div>
  );
}

function MemberRow({ member: m }: { member: MemberEntry }) {
  const cards = useMemberCardStore.getState();
  return (
    <li>
      <button
        type="button"
        data-member={m.id}
        data-status={m.status}
        className={'flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-white/5 ' + (m.status === 'offline' ? 'opacity-60' : '')}
        onClick={() => cards.openProfile(m.id)}
        onContextMenu={(e) => {
          e.preventDefault();
          cards.openMenu(m.id, e.clientX, e.clientY);
        }}
      >
        <Avatar name={m.name} url={m.avatarUrl} status={m.status} size={32} />
        <span className={'truncate text-sm ' + RANK_NAME_CLASS[m.role]} style={m.roleColor ? { color: m.roleColor } : undefined}>
          {m.name}
        </span>
        {m.role === 'founder' && <Crown size={13} className="shrink-0 text-gold" aria-hidden />}
      </button>
    </li>
  );
}
