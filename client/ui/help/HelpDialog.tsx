import { Hash, Lock, Megaphone, MessageSquare, Server, Settings, Users, Volume2, type LucideIcon } from 'lucide-react';
import { useT } from '../../core/i18n';
import type { MessageKey } from '../../core/i18n';
import { Modal } from '../common/Modal';

const SECTIONS: { icon: LucideIcon; title: MessageKey; items: MessageKey[] }[] = [
  { icon: Server, title: 'help.sectionServers', items: ['help.serversSwitch', 'help.serversCreate', 'help.serversJoin', 'help.serversSettings'] },
  { icon: Hash, title: 'help.sectionChannels', items: ['help.channelsOpen', 'help.channelsCreate', 'help.channelsRename', 'help.channelsLock'] },
  { icon: MessageSquare, title: 'help.sectionChatting', items: ['help.chattingSend', 'help.chattingHover', 'help.chattingReactions'] },
  { icon: Volume2, title: 'help.sectionVoice', items: ['help.voiceJoin', 'help.voiceBar', 'help.voiceTiles'] },
  { icon: Megaphone, title: 'help.sectionCommandNet', items: ['help.commandNetPriority', 'help.commandNetPtt'] },
  { icon: Users, title: 'help.sectionMembers', items: ['help.membersProfile'] },
  { icon: Settings, title: 'help.sectionSettings', items: ['help.settingsProfile', 'help.settingsAudio', 'help.settingsEncryption', 'help.settingsDesktop'] },
  { icon: Lock, title: 'help.sectionEncryption', items: ['help.encryptionChannels', 'help.encryptionNewDevice'] },
];

/** How the client works, section by section. */
export function HelpDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  return (
    <Modal title={t('help.title')} onClose={onClose} width={560}>
      <div className="space-y-4">
        {SECTIONS.map(({ icon: Icon, title, items }) => (
          <section key={title} data-help-section={title}>
            <h3 className="flex items-center gap-2 font-semibold text-ink">
              <Icon size={16} className="text-emerald" />
              {t(title)}
            </h3>
            <ul className="ml-6 mt-1 list-disc space-y-0.5 text-sm text-mute">
              {items.map((k) => (
                <li key={k}>{t(k)}</li>
              ))}
            </ul>
          </section>
        ))}
        <p className="border-t border-line pt-3 text-xs text-mute">{t('help.comingSoon')}</p>
      </div>
    </Modal>
  );
}
