import { useState, type FormEvent } from 'react';
import {
  canEditEveryoneBits,
  canManageRole,
  createRole,
  deleteRole,
  missingRankPresets,
  moveRole,
  orderRoles,
  reorderRoles,
  updateRole,
} from '../../core';
import { useT } from '../../core/i18n';
import { NeonButton } from '../common/NeonButton';
import { RoleEditorRow } from './RoleEditorRow';
import { useRoster } from './roster';
import type { TabProps } from './ServerSettingsDialog';
import { confirmDialog } from '../common/inPageDialog';

/** Roles with their permissions and order, the new-role field and the rank ladder. */
export function RolesTab({ server }: TabProps) {
  const t = useT();
  const { roles, setRoles, reload, myRank } = useRoster(server.id);
  const [newName, setNewName] = useState('');
  const ordered = orderRoles(roles);
  const ranked = ordered.filter((r) => !r.is_everyone);

  async function add(e: FormEvent) {
    e.preventDefault();
    const name = newName.trim();
    if (!name) return;
    try {
      await createRole(server.id, name, 0, null, false);
      setNewName('');
    } catch {
      // the list below shows what the server holds
    }
    await reload();
  }

  async function ladder() {
    if (!(await confirmDialog(t('serverSettings.rankLadderConfirm')))) return;
    for (const preset of missingRankPresets(roles)) {
      await createRole(server.id, preset.name, preset.permissions, preset.color, true).catch(() => {});
    }
    await reload();
  }

  async function move(index: number, delta: -1 | 1) {
    const positions = moveRole(ordered, index, delta);
    if (!positions) return;
    const byId = new Map(positions.map((p) => [p.id, p.position]));
    // The new order shows at once; the server's answer replaces it.
    setRoles(roles.map((r) => (byId.has(r.id) ? { ...r, position: byId.get(r.id)! } : r)));
    await reorderRoles(server.id, positions).catch(() => {});
    await reload();
  }

  return (
    <div className="space-y-3">
      <p className="text-sm text-mute">
        {'💡 '}
        {t('serverSettings.rolesHintBefore')}
        <em className="font-semibold not-italic text-ink">{t('serverSettings.rolesHintBelowOwn')}</em>
        {'. '}
        <span className="font-semibold text-gold">{t('serverSettings.administrator')}</span>
        {t('serverSettings.rolesHintAdmin')}
      </p>
      <form onSubmit={add} className="flex gap-2" data-form="new-role">
        <input className="field" name="newRole" maxLength={100} placeholder={t('serverSettings.newRolePlaceholder')} value={newName} onChange={(e) => setNewName(e.target.value)} />
        <NeonButton type="submit" disabled={!newName.trim()}>
          {t('serverSettings.add')}
        </NeonButton>
      </form>
      <button
        type="button"
        data-action="rank-ladder"
        className="w-full rounded-lg border border-gold/50 bg-gold/10 px-3 py-2 text-sm font-semibold text-gold hover:bg-gold/20"
        onClick={() => void ladder()}
      >
        {'✨ '}
        {t('serverSettings.addRankLadder')}
      </button>
      <div className="space-y-2">
        {ordered.map((role) => {
          const index = ranked.indexOf(role);
          const manageable = role.is_everyone ? canEditEveryoneBits(myRank) : canManageRole(role, myRank);
          const neighbourUp = index > 0 ? ranked[index - 1] : null;
          const neighbourDown = index >= 0 && index < ranked.length - 1 ? ranked[index + 1] : null;
          return (
            <RoleEditorRow
              key={role.id}
              role={role}
              manageable={manageable}
              // A move swaps two roles, so both must sit below the user's rank.
              canUp={neighbourUp ? manageable && canManageRole(neighbourUp, myRank) : null}
              canDown={neighbourDown ? manageable && canManageRole(neighbourDown, myRank) : null}
              onMove={(delta) => void move(index, delta)}
              onSave={(d) =>
                void updateRole(server.id, role.id, d.name.trim() || role.name, d.permissions, d.color, d.hoist)
                  .catch(() => {})
                  .then(reload)
              }
              onDelete={() => void deleteRole(server.id, role.id).catch(() => {}).then(reload)}
            />
          );
        })}
      </div>
    </div>
  );
}
