import { useState, type ReactNode } from 'react';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { AlertsTab } from './AlertsTab';
import { AudioTab } from './AudioTab';
import { BlockedTab } from './BlockedTab';
import { ChatTab } from './ChatTab';
import { EncryptionTab } from './EncryptionTab';
import { LanguageTab } from './LanguageTab';
import { ProfileTab } from './ProfileTab';
import { SecurityTab } from './SecurityTab';
import { SETTINGS_TABS, type SettingsTab } from './tabs';
import { ThemeTab } from './ThemeTab';

const PANELS: Record<SettingsTab, () => ReactNode> = {
  profile: () => <ProfileTab />,
  audio: () => <AudioTab />,
  alerts: () => <AlertsTab />,
  chat: () => <ChatTab />,
  theme: () => <ThemeTab />,
  language: () => <LanguageTab />,
  security: () => <SecurityTab />,
  blocked: () => <BlockedTab />,
  encryption: () => <EncryptionTab />,
};

/** The user settings: a list of tabs (a scrolling row on narrow screens) and the chosen tab's panel. */
export function SettingsDialog({ tab, onClose }: { tab: SettingsTab; onClose: () => void }) {
  const t = useT();
  const [active, setActive] = useState<SettingsTab>(tab);
  return (
    <Modal title={t('settings.title')} onClose={onClose} width={580}>
      <div data-dialog="settings" className="flex flex-col gap-4 sm:flex-row">
        <div role="tablist" aria-orientation="vertical" className="-mx-1 flex shrink-0 gap-1 overflow-x-auto px-1 pb-1 sm:w-36 sm:flex-col sm:overflow-visible sm:pb-0">
          {SETTINGS_TABS.map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              data-tab={id}
              aria-selected={active === id}
              onClick={() => setActive(id)}
              className={
                'shrink-0 whitespace-nowrap rounded-md px-3 py-1.5 text-left text-sm transition-colors ' +
                (active === id ? 'bg-emerald/15 font-semibold text-emerald' : 'text-mute hover:bg-white/5 hover:text-ink')
              }
            >
              {t(`settings.tab.${id}`)}
            </button>
          ))}
        </div>
        {/* Keyed by tab: a panel's fields start afresh each time it opens. */}
        <section key={active} role="tabpanel" data-panel={active} className="min-w-0 flex-1 space-y-4">
          {PANELS[active]()}
        </section>
      </div>
    </Modal>
  );
}

export function Hint({ children }: { children: ReactNode }) {
  return <p className="text-xs text-mute">{children}</p>;
}

export function Divider() {
  return <hr className="border-line" />;
}

/** One outcome line under a form: emerald for success, danger colour for a failure. */
export function Outcome({ text, ok }: { text: string; ok: boolean }) {
  if (!text) return null;
  return (
    <p role={ok ? 'status' : 'alert'} data-outcome={ok ? 'ok' : 'error'} className={'text-sm ' + (ok ? 'text-emerald' : 'text-danger')}>
      {text}
    </p>
  );
}
