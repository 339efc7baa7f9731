import { ArrowDown, ArrowUp, Shield, Trash2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Permission, ROLE_PERMISSIONS, colourText, roleBitState, toggleRoleBit, type Role } from '../../core';
import { useT } from '../../core/i18n';

interface Draft {
  name: string;
  permissions: number;
  color: number | null;
  hoist: boolean;
}

const draftOf = (r: Role): Draft => ({ name: r.name, permissions: r.permissions, color: r.color ?? null, hoist: r.hoist });

/** One role in the roles tab: colour, name, hoist flag and the permission grid. */
export function RoleEditorRow({
  role,
  manageable,
  canUp,
  canDown,
  onSave,
  onDelete,
  onMove,
}: {
  role: Role;
  manageable: boolean;
  /** null: no button at this end of the list */
  canUp: boolean | null;
  canDown: boolean | null;
  onSave: (draft: Draft) => void;
  onDelete: () => void;
  onMove: (delta: -1 | 1) => void;
}) {
  const t = useT();
  const [draft, setDraft] = useState(() => draftOf(role));
  useEffect(() => setDraft(draftOf(role)), [role.name, role.permissions, role.color, role.hoist]); // eslint-disable-line react-hooks/exhaustive-deps
  const everyone = role.is_everyone;
  const changed =
    draft.name !== role.name || draft.permissions !== role.permissions || draft.color !== (role.color ?? null) || draft.hoist !== role.hoist;
  const colour = draft.color != null ? colourText(draft.color) : null;

  return (
    <div
      data-role-row={everyone ? '@everyone' : role.name}
      data-manageable={manageable}
      className={'space-y-2 rounded-lg border border-line p-3 ' + (manageable ? '' : 'opacity-50')}
    >
      <div className="flex items-center gap-2">
        <label
          className="relative flex h-8 w-8 shrink-0 cursor-pointer items-center justify-center rounded-full border border-line"
          style={{ background: everyone ? undefined : colour ?? 'transparent' }}
          title={t('serverSettings.roleColor')}
        >
          {everyone ? (
            <Shield size={15} className="text-mute" />
          ) : (
            <input
              type="color"
              aria-label={t('serverSettings.roleColor')}
              className="absolute inset-0 h-full w-full cursor-pointer opacity-0"
              disabled={!manageable}
              value={colour ?? '#99aab5'}
              onChange={(e) => setDraft({ ...draft, color: parseInt(e.target.value.slice(1), 16) })}
            />
          )}
        </label>
        <input
          className="field py-1 font-semibold"
          name="roleName"
          maxLength={100}
          readOnly={everyone || !manageable}
          value={everyone ? '@everyone' : draft.name}
          style={colour ? { color: colour } : undefined}
          onChange={(e) => setDraft({ ...draft, name: e.target.value })}
        />
        {!everyone && canUp !== null && (
          <button type="button" className="icon-btn" aria-label={t('serverSettings.moveUp')} title={t('serverSettings.moveUp')} disabled={!canUp} onClick={() => onMove(-1)}>
            <ArrowUp size={15} />
          </button>
        )}
        {!everyone && canDown !== null && (
          <button type="button" className="icon-btn" aria-label={t('serverSettings.moveDown')} title={t('serverSettings.moveDown')} disabled={!canDown} onClick={() => onMove(1)}>
            <ArrowDown size={15} />
          </button>
        )}
        {manageable && changed && (
          <button
            type="button"
            data-action="save-role"
            className="rounded-md border border-emerald/60 bg-emerald/15 px-3 py-1 text-sm font-semibold text-emerald"
            onClick={() => onSave(draft)}
          >
            {t('serverSettings.save')}
          </button>
        )}
        {!everyone && manageable && (
          <button type="button" className="icon-btn hover:text-danger" aria-label={t('serverSettings.deleteRole')} title={t('serverSettings.deleteRole')} onClick={onDelete}>
            <Trash2 size={15} />
          </button>
        )}
      </div>
      {everyone ? (
        <p className="text-xs text-mute">{t('serverSettings.everyoneBaseHint')}</p>
      ) : (
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" name="hoist" disabled={!manageable} checked={draft.hoist} onChange={(e) => setDraft({ ...draft, hoist: e.target.checked })} />
          {t('serverSettings.hoistLabel')}
        </label>
      )}
      <div className="grid grid-cols-2 gap-x-3 gap-y-1 sm:grid-cols-3">
        {ROLE_PERMISSIONS.map((p) => {
          const state = roleBitState(draft.permissions, p.bit);
          const admin = p.bit === Permission.ADMINISTRATOR;
          return (
            <label key={p.bit} data-perm={p.name} className={'flex items-center gap-1.5 text-xs ' + (admin ? 'font-semibold text-gold' : 'text-ink')}>
              <input
                type="checkbox"
                checked={state.checked}
                disabled={!manageable || state.locked}
                onChange={() => setDraft({ ...draft, permissions: toggleRoleBit(draft.permissions, p.bit) })}
              />
              {admin && <Shield size={11} />}
              {t(p.label)}
            </label>
          );
        })}
      </div>
      {!everyone && (draft.permissions & Permission.ADMINISTRATOR) !== 0 && (
        <p className="text-xs text-gold">{t('serverSettings.adminGrantsAll')}</p>
      )}
    </div>
  );
}
