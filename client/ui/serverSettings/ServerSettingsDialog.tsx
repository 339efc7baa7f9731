import { useState, type ComponentType } from 'react';
import { Permission, hasPermission, useServerStore, type MemberPermissions, type ServerEntry } from '../../core';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { EmojiTab } from './EmojiTab';
import { InviteTab } from './InviteTab';
import { MembersTab } from './MembersTab';
import { ProfileTab } from './ProfileTab';
import { RolesTab } from './RolesTab';
import { TemplatesTab } from './TemplatesTab';
import { TicketsTab } from '../tickets/TicketLogField';

export interface TabProps {
  server: ServerEntry;
  onClose: () => void;
}

export interface ServerSettingsTab {
  id: string;
  /** catalogue key of the tab button */
  label: string;
  visible(perms: MemberPermissions | null): boolean;
  Panel: ComponentType<TabProps>;
}

const needs = (bit: number) => (perms: MemberPermissions | null) => hasPermission(perms, bit);

/** The tabs in display order; a further tab is one more entry here. */
export const SERVER_SETTINGS_TABS: ServerSettingsTab[] = [
  { id: 'profile', label: 'serverSettings.tabProfile', visible: needs(Permission.MANAGE_SERVER), Panel: ProfileTab },
  { id: 'templates', label: 'serverSettings.tabTemplates', visible: needs(Permission.MANAGE_CHANNELS), Panel: TemplatesTab },
  { id: 'roles', label: 'serverSettings.tabRoles', visible: needs(Permission.MANAGE_ROLES), Panel: RolesTab },
  { id: 'members', label: 'serverSettings.tabMembers', visible: () => true, Panel: MembersTab },
  { id: 'emoji', label: 'serverSettings.tabEmoji', visible: needs(Permission.MANAGE_SERVER), Panel: EmojiTab },
  { id: 'invite', label: 'serverSettings.tabInvite', visible: needs(Permission.CREATE_INVITE), Panel: InviteTab },
  { id: 'tickets', label: 'serverSettings.tabTickets', visible: needs(Permission.MANAGE_SERVER), Panel: TicketsTab },
];

export function visibleTabs(perms: MemberPermissions | null): ServerSettingsTab[] {
  return SERVER_SETTINGS_TABS.filter((tab) => tab.visible(perms));
}

export function ServerSettingsDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  const perms = useServerStore((s) => s.perms);
  const server = useServerStore((s) => s.servers.find((x) => x.id === s.activeServerId));
  const tabs = visibleTabs(perms);
  const [chosen, setChosen] = useState(() => tabs[0]?.id ?? 'members');
  const tab = tabs.find((x) => x.id === chosen) ?? tabs[0];
  if (!server || !tab) return null;
  const Panel = tab.Panel;
  return (
    <Modal title={t('serverSettings.title', { name: server.name || t('serverSettings.defaultServerName') })} onClose={onClose} width={640}>
      <div data-dialog="server-settings">
        <div role="tablist" className="mb-4 flex flex-wrap gap-1 border-b border-line pb-2">
          {tabs.map((x) => (
            <button
              key={x.id}
              type="button"
              role="tab"
              data-tab={x.id}
              aria-selected={x.id === tab.id}
              onClick={() => setChosen(x.id)}
              className={
                'rounded-md px-3 py-1.5 text-sm transition ' +
                (x.id === tab.id ? 'bg-emerald/15 text-emerald' : 'text-mute hover:bg-white/5 hover:text-ink')
              }
            >
              {t(x.label)}
            </button>
          ))}
        </div>
        <div role="tabpanel" data-panel={tab.id}>
          <Panel key={server.id + tab.id} server={server} onClose={onClose} />
        </div>
      </div>
    </Modal>
  );
}
