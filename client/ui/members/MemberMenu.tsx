import { Ban, Check, MessageSquare, UserMinus, UserRound } from 'lucide-react';
import { useEffect, useState } from 'react';
import { createPortal } from 'react-dom';
import {
  Permission,
  addMemberRole,
  banMember,
  canActFromMenu,
  colourText,
  hasPermission,
  kickMember,
  listRoles,
  removeMemberRole,
  useMemberStore,
  useServerStore,
  type MemberEntry,
  type Role,
} from '../../core';
import { useT } from '../../core/i18n';
import { Avatar } from '../common/Avatar';
import { messagingAvailable, useMemberCardStore } from './cardStore';
import { menuPosition } from './grouping';
import { alertDialog, confirmDialog } from '../common/inPageDialog';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The member context menu: profile, message, role toggles, kick and ban. */
export function MemberMenu({ member, x, y }: { member: MemberEntry; x: number; y: number }) {
  const t = useT();
  const myId = useMemberStore((s) => s.me?.id ?? '');
  const perms = useServerStore((s) => s.perms);
  const serverId = useServerStore((s) => s.activeServerId);
  const [roles, setRoles] = useState<Role[]>([]);
  const [held, setHeld] = useState<Set<string>>(() => new Set(member.roleIds));
  const [busy, setBusy] = useState(false);
  const canRoles = hasPermission(perms, Permission.MANAGE_ROLES);

  const close = () => {
    useServerStore.getState().refresh();
    useMemberCardStore.getState().closeMenu();
  };

  useEffect(() => {
    if (!canRoles || !serverId) return;
    let stale = false;
    listRoles(serverId)
      .then((list) => !stale && setRoles(list))
      .catch(() => {});
    return () => {
      stale = true;
    };
  }, [canRoles, serverId]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && !busy && close();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const other = member.id !== myId && member.role !== 'founder';
  const toggleable = roles.filter((r) => !r.is_everyone).sort((a, b) => b.position - a.position);
  const showRoles = other && canRoles && toggleable.length > 0;
  const canKick = canActFromMenu(perms, Permission.KICK_MEMBERS, myId, member);
  const canBan = canActFromMenu(perms, Permission.BAN_MEMBERS, myId, member);
  const message = member.id !== myId ? messagingAvailable() : null;

  async function toggle(roleId: string) {
    const before = held;
    const adding = !held.has(roleId);
    const next = new Set(held);
    if (adding) next.add(roleId);
    else next.delete(roleId);
    setHeld(next);
    try {
      await (adding ? addMemberRole(serverId, member.id, roleId) : removeMemberRole(serverId, member.id, roleId));
    } catch (e) {
      setHeld(before);
      await alertDialog(errorText(e));
    }
  }

  async function remove(kind: 'kick' | 'ban') {
    setBusy(true);
    const ok = await confirmDialog(t(kind === 'kick' ? 'memberMenu.kickConfirm' : 'memberMenu.banConfirm', { name: member.name }), { danger: true });
    if (ok) {
      try {
        await (kind === 'kick' ? kickMember : banMember)(serverId, member.id);
      } catch (e) {
        await alertDialog(errorText(e));
      }
    }
    setBusy(false);
    // The member leaves the list when the server's member_remove arrives.
    if (ok) close();
  }

  const pos = menuPosition(x, y, window.innerWidth, window.innerHeight);
  const item = 'flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-emerald/10 hover:text-emerald';
  return createPortal(
    <>
      <div
        data-testid="member-menu-backdrop"
        className="fixed inset-0 z-40"
        onClick={close}
        onContextMenu={(e) => {
          e.preventDefault();
          close();
        }}
      />
      <div role="menu" data-menu="member" data-user={member.id} className="menu fixed z-50 w-[232px]" style={{ left: pos.left, top: pos.top }}>
        <div className="flex items-center gap-2 px-2 py-1.5">
          <Avatar name={member.name} url={member.avatarUrl} status={member.status} size={28} />
          <span className="truncate font-semibold">{member.name}</span>
        </div>
        <button
          type="button"
          role="menuitem"
          className={item}
          onClick={() => useMemberCardStore.getState().openProfile(member.id)}
        >
          <UserRound size={14} />
          {t('memberMenu.viewProfile')}
        </button>
        {message && (
          <button
            type="button"
            role="menuitem"
            data-action="message"
            className={item}
            onClick={() => {
              message(member.id);
              close();
            }}
          >
            <MessageSquare size={14} />
            {t('memberMenu.message')}
          </button>
        )}
        {showRoles && (
          <>
            <div className="my-1 h-px bg-line" />
            <div className="menu-caption">{t('memberMenu.roles')}</div>
            <div className="max-h-48 overflow-y-auto">
              {toggleable.map((r) => (
                <button
                  key={r.id}
                  type="button"
                  role="menuitemcheckbox"
                  aria-checked={held.has(r.id)}
                  data-role-toggle={r.name}
                  className={item}
                  onClick={() => void toggle(r.id)}
                >
                  <span className="h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: r.color != null ? colourText(r.color) : '#6b7280' }} />
                  <span className="flex-1 truncate">{r.name}</span>
                  {held.has(r.id) && <Check size={14} className="text-emerald" />}
                </button>
              ))}
            </div>
          </>
        )}
        {other && (canKick || canBan) && (
          <>
            <div className="my-1 h-px bg-line" />
            {canKick && (
              <button type="button" role="menuitem" data-action="kick" disabled={busy} className={item + ' text-danger hover:!bg-danger/10 hover:!text-danger'} onClick={() => void remove('kick')}>
                <UserMinus size={14} />
                {t('memberMenu.kick', { name: member.name })}
              </button>
            )}
            {canBan && (
              <button type="button" role="menuitem" data-action="ban" disabled={busy} className={item + ' text-danger hover:!bg-danger/10 hover:!text-danger'} onClick={() => void remove('ban')}>
                <Ban size={14} />
                {t('memberMenu.ban', { name: member.name })}
              </button>
            )}
          </>
        )}
      </div>
    </>,
    document.body,
  );
}
