import { useCallback, useEffect, useRef, useState } from 'react';
import { listMembers, listRoles, rank, useMemberStore, useServerStore, type Member, type Role } from '../../core';

/** The roles and members of a server as the settings tabs read them, with the current user's rank. */
export function useRoster(serverId: string) {
  const perms = useServerStore((s) => s.perms);
  const myId = useMemberStore((s) => s.me?.id ?? '');
  const [roles, setRoles] = useState<Role[]>([]);
  const [members, setMembers] = useState<Member[]>([]);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const reload = useCallback(async () => {
    const [r, m] = await Promise.all([
      listRoles(serverId).catch((): Role[] => []),
      listMembers(serverId).catch((): Member[] => []),
    ]);
    if (!alive.current) return;
    setRoles(r);
    setMembers(m);
  }, [serverId]);
  useEffect(() => {
    void reload();
  }, [reload]);
  const entries = members.map((m) => ({ id: m.user_id, roleIds: m.role_ids ?? [] }));
  return { roles, setRoles, members, reload, myId, perms, myRank: rank(perms, myId, entries, roles) };
}
