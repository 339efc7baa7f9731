import { Check, Minus, Plus, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import {
  OVERRIDE_PERMISSIONS,
  cycleOverrideBit,
  deleteOverride,
  isEmptyOverride,
  listMembers,
  listOverrides,
  listRoles,
  overrideBitState,
  setOverride,
  type ChannelOverride,
  type Member,
  type OverrideTargetType,
  type Role,
} from '../../core';
import { useT } from '../../core/i18n';

export interface OverrideRow {
  type: OverrideTargetType;
  id: string;
  name: string;
  allow: number;
  deny: number;
  everyone: boolean;
}

/**
 * The editor's rows: @everyone first (always), then each stored override, then the targets added
 * in this dialog and not yet written.
 */
export function overrideRows(
  overrides: readonly ChannelOverride[],
  roles: readonly Role[],
  members: readonly Member[],
  added: readonly { type: OverrideTargetType; id: string }[],
  labels: { role: string; member: string },
): OverrideRow[] {
  const everyoneRole = roles.find((r) => r.is_everyone);
  const nameOf = (type: OverrideTargetType, id: string): string => {
    if (type === 'role') {
      const r = roles.find((x) => x.id === id);
      return r ? (r.is_everyone ? '@everyone' : r.name) : labels.role;
    }
    const m = members.find((x) => x.user_id === id);
    return m ? m.display_name || m.username : labels.member;
  };
  const rows: OverrideRow[] = [];
  const seen = new Set<string>();
  const push = (type: OverrideTargetType, id: string, allow: number, deny: number) => {
    const key = type + ':' + id;
    if (seen.has(key)) return;
    seen.add(key);
    rows.push({ type, id, name: nameOf(type, id), allow, deny, everyone: type === 'role' && id === everyoneRole?.id });
  };
  if (everyoneRole) {
    const o = overrides.find((x) => x.target_type === 'role' && x.target_id === everyoneRole.id);
    push('role', everyoneRole.id, o?.allow ?? 0, o?.deny ?? 0);
  }
  for (const o of overrides) push(o.target_type, o.target_id, o.allow, o.deny);
  for (const a of added) push(a.type, a.id, 0, 0);
  return rows;
}

const STATE_ICON = { allow: Check, deny: X, neutral: Minus } as const;
const STATE_CLASS = {
  allow: 'border-emerald/60 bg-emerald/15 text-emerald',
  deny: 'border-danger/60 bg-danger/15 text-danger',
  neutral: 'border-line text-mute',
} as const;
const STATE_LABEL = { allow: 'channelPerms.stateAllow', deny: 'channelPerms.stateDeny', neutral: 'channelPerms.stateNeutral' } as const;

/** Per-channel allow/deny overrides for roles and members. */
export function ChannelPermissionEditor({ channelId, serverId }: { channelId: string; serverId: string }) {
  const t = useT();
  const [overrides, setOverrides] = useState<ChannelOverride[]>([]);
  const [roles, setRoles] = useState<Role[]>([]);
  const [members, setMembers] = useState<Member[]>([]);
  const [added, setAdded] = useState<{ type: OverrideTargetType; id: string }[]>([]);
  const [picking, setPicking] = useState(false);

  const reloadOverrides = useCallback(
    () => listOverrides(channelId).then(setOverrides, () => {}),
    [channelId],
  );
  useEffect(() => {
    void reloadOverrides();
    listRoles(serverId).then(setRoles, () => {});
    listMembers(serverId).then(setMembers, () => {});
  }, [reloadOverrides, serverId]);

  const rows = overrideRows(overrides, roles, members, added, {
    role: t('channelPerms.fallbackRole'),
    member: t('channelPerms.fallbackMember'),
  });

  async function click(row: OverrideRow, bit: number) {
    const next = cycleOverrideBit(row, bit);
    try {
      if (isEmptyOverride(next)) await deleteOverride(channelId, row.type, row.id);
      else await setOverride(channelId, { target_type: row.type, target_id: row.id, ...next });
    } catch {
      // the row shows what the server holds after the reload
    }
    await reloadOverrides();
  }

  async function remove(row: OverrideRow) {
    setAdded((list) => list.filter((a) => !(a.type === row.type && a.id === row.id)));
    if (overrides.some((o) => o.target_type === row.type && o.target_id === row.id)) {
      await deleteOverride(channelId, row.type, row.id).catch(() => {});
      await reloadOverrides();
    }
  }

  const listed = new Set(rows.map((r) => r.type + ':' + r.id));
  const freeRoles = roles.filter((r) => !r.is_everyone && !listed.has('role:' + r.id));
  const freeMembers = members.filter((m) => !listed.has('member:' + m.user_id));

  return (
    <section className="space-y-2" data-section="overrides">
      <h4 className="text-xs font-semibold uppercase tracking-wider text-mute">{t('channelPerms.title')}</h4>
      <p className="text-xs text-mute">{t('channelPerms.hint')}</p>
      <div className="space-y-1">
        {rows.map((row) => (
          <div key={row.type + row.id} data-override-row={row.name} className="flex items-center gap-2 rounded-lg border border-line px-2 py-1.5">
            <div className="min-w-0 flex-1">
              <div className="truncate text-sm font-semibold">{row.name}</div>
              <div className="text-[10px] uppercase tracking-wider text-mute">{t(row.type === 'role' ? 'channelPerms.typeRole' : 'channelPerms.typeMember')}</div>
            </div>
            {OVERRIDE_PERMISSIONS.map((p) => {
              const state = overrideBitState(row, p.bit);
              const Icon = STATE_ICON[state];
              return (
                <button
                  key={p.bit}
                  type="button"
                  data-perm={p.name}
                  data-state={state}
                  title={t(STATE_LABEL[state])}
                  aria-label={t(p.label) + ': ' + t(STATE_LABEL[state])}
                  className={'flex items-center gap-1 rounded-md border px-2 py-1 text-xs ' + STATE_CLASS[state]}
                  onClick={() => void click(row, p.bit)}
                >
                  <Icon size={12} />
                  {t(p.label)}
                </button>
              );
            })}
            {!row.everyone && (
              <button type="button" className="icon-btn hover:text-danger" aria-label={t('channelPerms.removeTarget')} title={t('channelPerms.removeTarget')} onClick={() => void remove(row)}>
                <Trash2 size={14} />
              </button>
            )}
          </div>
        ))}
      </div>
      {picking ? (
        <select
          className="field"
          name="overrideTarget"
          autoFocus
          value=""
          onBlur={() => setPicking(false)}
          onChange={(e) => {
            const [type, id] = e.target.value.split(':') as [OverrideTargetType, string];
            if (id) setAdded((list) => [...list, { type, id }]);
            setPicking(false);
          }}
        >
          <option value="">{t('channelPerms.selectPlaceholder')}</option>
          <optgroup label={t('channelPerms.rolesGroup')}>
            {freeRoles.map((r) => (
              <option key={r.id} value={'role:' + r.id}>
                {r.name}
              </option>
            ))}
          </optgroup>
          <optgroup label={t('channelPerms.membersGroup')}>
            {freeMembers.map((m) => (
              <option key={m.user_id} value={'member:' + m.user_id}>
                {m.display_name || m.username}
              </option>
            ))}
          </optgroup>
        </select>
      ) : (
        <button type="button" data-action="add-target" className="flex items-center gap-1 text-sm text-emerald hover:underline" onClick={() => setPicking(true)}>
          <Plus size={14} />
          {t('channelPerms.addTarget')}
        </button>
      )}
    </section>
  );
}
