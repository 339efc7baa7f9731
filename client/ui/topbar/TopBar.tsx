import * as Menu from '@radix-ui/react-dropdown-menu';
import {
  Bell,
  BellOff,
  Check,
  LogOut,
  Menu as MenuIcon,
  MessageCircle,
  Search,
  Users,

  Volume1,
  Volume2,
  VolumeX,
} from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { gateway, localStore, logout as signOut, useConversationStore, useMemberStore } from '../../core';
import { inHost, setOverlayVisible } from '../../core/bridge';
import { useT } from '../../core/i18n';
import { forgetLocalSearch } from '../../e2ee/localSearch';
import { voiceSession } from '../../voice';
import { Avatar } from '../common/Avatar';
import { confirmDialog } from '../common/inPageDialog';
import { useDrawerStore } from '../shell/DrawerStore';
import { useShellDialogs } from '../shell/dialogs';
import { desktopNotificationsOn, leaveVoice, pushToTalkMode, setDesktopNotifications, setPushToTalkMode } from '../shell/operations';
import { badgeText, unreadTotal } from './badge';

function Badge({ text }: { text: string }) {
  if (!text) return null;
  return (
    <span
      data-testid="unread-badge"
      className="absolute -right-1 -top-1 min-w-[18px] rounded-full bg-danger px-1 text-center font-stat text-[11px] font-bold leading-[18px] text-white"
    >
      {text}
    </span>
  );
}

function CheckItem({ checked, onSelect, children }: { checked: boolean; onSelect: () => void; children: ReactNode }) {
  return (
    <Menu.CheckboxItem
      className="menu-item"
      checked={checked}
      onSelect={(e) => {
        e.preventDefault(); // keep the menu open so the change is visible
        onSelect();
      }}
    >
      <span className="flex-1">{children}</span>
      <span className="flex w-4 justify-center text-emerald">{checked && <Check size={14} />}</span>
    </Menu.CheckboxItem>
  );
}

function VolumeMenu() {
  const t = useT();
  const [volume, setVolume] = useState(80);
  useEffect(() => setVolume(voiceSession().masterVolume()), []);
  const Icon = volume === 0 ? VolumeX : volume < 50 ? Volume1 : Volume2;
  return (
    <Menu.Root>
      <Menu.Trigger className="icon-btn" title={t('nav.volume', { value: volume })} aria-label={t('nav.volume', { value: volume })}>
        <Icon size={18} />
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content className="menu w-60 p-3" align="end" sideOffset={6}>
          <div className="mb-2 flex items-center justify-between">
            <span className="menu-caption px-0">{t('nav.masterVolume')}</span>
            <span className="font-stat text-sm text-emerald">{volume}%</span>
          </div>
          <input
            type="range"
            min={0}
            max={100}
            value={volume}
            aria-label={t('nav.masterVolume')}
            className="w-full accent-[rgb(var(--c-emerald))]"
            onChange={(e) => {
              const v = Number(e.target.value);
              setVolume(v);
              voiceSession().setMasterVolume(v);
            }}
          />
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}

export function TopBar() {
  const t = useT();
  const me = useMemberStore((s) => s.me);
  const badge = badgeText(useConversationStore((s) => unreadTotal(s.unread)));
  const openPanel = useConversationStore((s) => s.openPanel);
  const { setNav, setMembers, navOpen, membersOpen } = useDrawerStore();
  const show = useShellDialogs((s) => s.show);
  const [notifyOn, setNotifyOn] = useState(desktopNotificationsOn);
  const [ptt, setPtt] = useState(pushToTalkMode);
  const [overlay, setOverlay] = useState(() => localStore.get('tmh_overlay') === '1');

  async function logout() {
    if (!(await confirmDialog(t('menu.logoutConfirm'), { confirmLabel: t('menu.logout'), danger: true }))) return;
    await leaveVoice().catch(() => {});
    gateway().close();
    await forgetLocalSearch().catch(() => {});
    await signOut();
    window.location.replace('/login');
  }

  return (
    <header className="relative z-30 flex h-12 shrink-0 items-center gap-1 border-b border-line bg-card px-2 sm:px-3">
      <button type="button" className="icon-btn lg:hidden" aria-label={t('nav.channels')} title={t('nav.channels')} onClick={() => setNav(!navOpen)}>
        <MenuIcon size={18} />
      </button>
      <button
        type="button"
        className="icon-btn w-auto gap-2 px-2 sm:border sm:border-line sm:bg-obsidian/50"
        aria-label={t('nav.searchMessages')}
        onClick={() => show({ kind: 'search' })}
      >
        <Search size={16} />
        <span className="hidden text-sm sm:inline">{t('nav.searchMessages')}</span>
        <span className="sr-only sm:hidden">{t('nav.search')}</span>
      </button>
      <div className="pointer-events-none absolute left-1/2 flex -translate-x-1/2 items-center gap-2 text-emerald max-[420px]:hidden">
        <span className="text-lg text-gold">✝</span>
        <span data-testid="brand" className="font-brand text-2xl tracking-[0.2em] drop-shadow-[0_0_8px_rgb(var(--c-emerald)/0.5)]">
          TARNHOLM
        </span>
      </div>
      <div className="ml-auto flex items-center gap-1">
        <button type="button" className="icon-btn relative" aria-label={t('server.directMessages')} title={t('server.directMessages')} onClick={openPanel}>
          <MessageCircle size={18} />
          <Badge text={badge} />
        </button>
        <VolumeMenu />
        <Menu.Root>
          <Menu.Trigger className="icon-btn relative" aria-label={t('nav.notifications')} title={t('nav.notifications')}>
            {notifyOn ? <Bell size={18} /> : <BellOff size={18} />}
            <Badge text={badge} />
          </Menu.Trigger>
          <Menu.Portal>
            <Menu.Content className="menu" align="end" sideOffset={6}>
              <CheckItem checked={notifyOn} onSelect={() => void setDesktopNotifications(!notifyOn).then(setNotifyOn)}>
                {t('menu.desktopNotifications')}
              </CheckItem>
              <Menu.Item className="menu-item" onSelect={() => show({ kind: 'userSettings', tab: 'alerts' })}>
                {t('menu.notificationSettings')}
              </Menu.Item>
            </Menu.Content>
          </Menu.Portal>
        </Menu.Root>
        <Menu.Root>
          <Menu.Trigger data-testid="user-menu" className="ml-1 flex items-center gap-2 rounded-full py-0.5 pl-0.5 pr-1 hover:bg-white/5 sm:pr-3">
            <Avatar name={me?.name ?? '?'} url={me?.avatarUrl} status="online" size={30} />
            <span className="hidden max-w-[10rem] truncate text-sm font-medium sm:inline">{me?.name ?? ''}</span>
          </Menu.Trigger>
          <Menu.Portal>
            <Menu.Content className="menu" align="end" sideOffset={6}>
              <Menu.Item className="menu-item" onSelect={() => show({ kind: 'userSettings', tab: 'profile' })}>
                {t('menu.profile')}
              </Menu.Item>
              <Menu.Item className="menu-item" onSelect={() => show({ kind: 'userSettings', tab: 'audio' })}>
                {t('menu.settings')}
              </Menu.Item>
              <Menu.Item className="menu-item" onSelect={() => show({ kind: 'help' })}>
                {t('menu.help')}
              </Menu.Item>
              {inHost && (
                <>
                  <Menu.Separator className="my-1 h-px bg-line" />
                  <CheckItem
                    checked={ptt}
                    onSelect={() => {
                      const next = !ptt;
                      setPtt(next);
                      setPushToTalkMode(next);
                    }}
                  >
                    {t('menu.pushToTalk')}
                  </CheckItem>
                  <CheckItem
                    checked={overlay}
                    onSelect={() => {
                      const next = !overlay;
                      if (next) localStore.set('tmh_overlay', '1');
                      else localStore.remove('tmh_overlay');
                      setOverlay(next);
                      void setOverlayVisible(next);
                    }}
                  >
                    {t('menu.overlay')}
                  </CheckItem>
                </>
              )}
              <Menu.Separator className="my-1 h-px bg-line" />
              <Menu.Item className="menu-item text-danger data-[highlighted]:bg-danger/10 data-[highlighted]:text-danger" onSelect={() => void logout()}>
                <LogOut size={14} />
                {t('menu.logout')}
              </Menu.Item>
            </Menu.Content>
          </Menu.Portal>
        </Menu.Root>
        <button type="button" className="icon-btn xl:hidden" aria-label={t('nav.members')} title={t('nav.members')} onClick={() => setMembers(!membersOpen)}>
          <Users size={18} />
        </button>
      </div>
    </header>
  );
}
