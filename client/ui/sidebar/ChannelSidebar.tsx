import * as Menu from '@radix-ui/react-dropdown-menu';
import {
  Check,
  ChevronsUpDown,
  DoorOpen,
  Hash,
  Inbox,
  LifeBuoy,
  LogIn,
  Lock,
  Megaphone,
  Plus,
  Search,
  Settings,
  Trash2,
  UserPlus,
  Volume2,
} from 'lucide-react';
import { useEffect, useRef, useState, type DragEvent } from 'react';
import {
  Permission,
  UNCATEGORISED_GROUP_ID,
  deleteChannel,
  hasPermission,
  leaveServer,
  reorderCategories,
  reorderChannels,
  useChannelStore,
  useMemberStore,
  useServerStore,
  type ChannelEntry,
  type ChannelGroup,
  type VoicePresenceEntry,
  useVoiceStateStore,
} from '../../core';
import { useT } from '../../core/i18n';
import { Avatar } from '../common/Avatar';
import { VolumeSlider } from '../common/VolumeSlider';
import { alertDialog, confirmDialog } from '../common/inPageDialog';
import { useDrawerStore } from '../shell/DrawerStore';
import { useShellDialogs } from '../shell/dialogs';
import { joinVoiceChannel, reloadChannelTree } from '../shell/operations';
import { planDrop, UNCATEGORISED, type DragItem, type DropTarget } from './reorder';
import { isUnread, trackReadMarks, useReadMarks } from './unread';
import { VoiceBarIn } from './VoiceBar';
import { VoiceNotice } from './VoiceNotice';
import { useVoiceNoticeStore } from '../shell/voiceNotice';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function IconButton({ label, onClick, children }: { label: string; onClick: () => void; children: React.ReactNode }) {
  return (
    <button type="button" className="icon-btn h-7 w-7" title={label} aria-label={label} onClick={onClick}>
      {children}
    </button>
  );
}

function ServerCard() {
  const t = useT();
  const servers = useServerStore((s) => s.servers);
  const active = servers.find((s) => s.active);
  const setActiveServer = useServerStore((s) => s.setActiveServer);
  const show = useShellDialogs((s) => s.show);
  const canManageServer = useServerStore((s) => hasPermission(s.perms, Permission.MANAGE_SERVER));
  if (!active) return null;
  const banner = active.bannerUrl && /^(https?:)?\/[^'"()\\\s]*$/.test(active.bannerUrl) ? active.bannerUrl : '/assets/knight.jpg';
  return (
    <Menu.Root>
      <Menu.Trigger
        data-testid="server-card"
        className="group relative mx-3 mt-2 flex h-20 w-[calc(100%-1.5rem)] items-end overflow-hidden rounded-xl border border-line bg-cover bg-center text-left"
        style={{ backgroundImage: `linear-gradient(180deg, transparent 20%, rgb(var(--c-obsidian) / 0.9)), url('${banner}')` }}
      >
        <span className="flex w-full items-center gap-2 px-3 pb-2">
          <span data-testid="server-name" className="min-w-0 flex-1 truncate font-display text-base font-semibold text-ink drop-shadow">
            {active.name}
          </span>
          <ChevronsUpDown size={16} className="text-mute group-hover:text-ink" />
        </span>
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content className="menu w-64" align="start" sideOffset={6}>
          <Menu.Label className="menu-caption">{t('nav.serverList')}</Menu.Label>
          {servers.map((s) => (
            <Menu.Item key={s.id} className="menu-item" onSelect={() => setActiveServer(s.id)} data-server={s.name}>
              <Avatar name={s.name} url={s.iconUrl} size={24} showStatus={false} />
              <span className="min-w-0 flex-1 truncate">{s.name}</span>
              {s.active && <Check size={14} className="text-emerald" />}
            </Menu.Item>
          ))}
          <Menu.Separator className="my-1 h-px bg-line" />
          <Menu.Item className="menu-item" onSelect={() => show({ kind: 'createServer' })}>
            <Plus size={14} />
            {t('server.createServer')}
          </Menu.Item>
          <Menu.Item className="menu-item" onSelect={() => show({ kind: 'joinServer' })}>
            <LogIn size={14} />
            {t('server.joinServer')}
          </Menu.Item>
          {canManageServer && (
            <Menu.Item className="menu-item" onSelect={() => show({ kind: 'ticketLog' })}>
              <LifeBuoy size={14} />
              {t('serverSettings.ticketLogLabel')}
            </Menu.Item>
          )}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}

/** Someone in a voice channel; others have their own volume, behind a button so the list stays short. */
function PresenceRow({ user }: { user: VoicePresenceEntry }) {
  const t = useT();
  const myId = useMemberStore((s) => s.me?.id ?? '');
  const [open, setOpen] = useState(false);
  const other = user.user_id !== myId;
  return (
    <li data-user={user.name} className="group/presence text-xs text-mute">
      <div className="flex items-center gap-2">
        <Avatar name={user.name} url={user.avatar_url} size={18} showStatus={false} />
        <span className="min-w-0 flex-1 truncate">{user.name}</span>
        {other && (
          <button
            type="button"
            data-volume-toggle={user.user_id}
            aria-expanded={open}
            className={'icon-btn h-5 w-5 ' + (open ? 'flex' : 'hidden group-focus-within/presence:flex group-hover/presence:flex')}
            title={t('voice.volumeFor', { name: user.name })}
            aria-label={t('voice.volumeFor', { name: user.name })}
            onClick={() => setOpen(!open)}
          >
            <Volume2 size={12} />
          </button>
        )}
      </div>
      {other && open && <VolumeSlider identity={user.user_id} kind="voice" className="mb-1 ml-6 mr-1 mt-0.5" />}
    </li>
  );
}

function ChannelRow({
  channel,
  canManage,
  dragProps,
}: {
  channel: ChannelEntry;
  canManage: boolean;
  dragProps: (target: DropTarget) => Record<string, unknown>;
}) {
  const t = useT();
  const activeChannelId = useChannelStore((s) => s.activeChannelId);
  const count = useChannelStore((s) => s.voiceCounts[channel.id] ?? 0);
  const presence = useChannelStore((s) => s.voicePresence[channel.id]);
  const voiceRoom = useVoiceStateStore((s) => s.voice.roomId);
  const activeServerId = useServerStore((s) => s.activeServerId);
  const show = useShellDialogs((s) => s.show);
  const isVoice = channel.kind === 'voice';
  const highlighted = isVoice ? voiceRoom === channel.id : activeChannelId === channel.id;
  const unread = useReadMarks((s) => !isVoice && !highlighted && isUnread(s, channel.id));
  const Icon = channel.kind === 'announcement' ? Megaphone : isVoice ? Volume2 : Hash;

  function open() {
    if (isVoice) void joinVoiceChannel(channel.id).catch((e) => useVoiceNoticeStore.getState().show(e));
    else useChannelStore.getState().setActiveChannel(channel.id);
    useDrawerStore.getState().closeDrawers();
  }
  async function remove() {
    if (!(await confirmDialog(t('serverPanel.confirmDeleteChannel', { name: channel.name }), { danger: true, confirmLabel: t('common.delete') }))) return;
    try {
      await deleteChannel(channel.id);
      await reloadChannelTree(activeServerId);
    } catch (e) {
      void alertDialog(errorText(e));
    }
  }

  return (
    <li>
      <div
        data-channel={channel.name}
        data-active={highlighted}
        data-unread={unread || undefined}
        className={
          'group relative flex items-center gap-1.5 rounded-md px-2 py-1 text-sm ' +
          (highlighted ? 'bg-emerald/10 text-emerald' : unread ? 'font-semibold text-ink hover:bg-white/5' : 'text-mute hover:bg-white/5 hover:text-ink')
        }
        {...dragProps({ type: 'channel', id: channel.id })}
      >
        {unread && <span aria-hidden className="absolute -left-1 h-2 w-1 rounded-r-full bg-ink" />}
        <button type="button" className="flex min-w-0 flex-1 items-center gap-1.5 text-left" onClick={open}>
          <Icon size={16} className="shrink-0 opacity-80" />
          <span className="truncate">{channel.name}</span>
          {channel.e2ee && <Lock size={12} data-testid="e2ee-lock" className="shrink-0 text-gold" />}
        </button>
        {isVoice && count > 0 && (
          <span data-testid="voice-count" className="font-stat text-xs text-mute">
            {count}
          </span>
        )}
        {canManage && (
          <span className="hidden items-center group-focus-within:flex group-hover:flex">
            <button
              type="button"
              className="icon-btn h-6 w-6"
              title={t('serverPanel.channelSettings')}
              aria-label={t('serverPanel.channelSettings')}
              onClick={() =>
                show({
                  kind: 'manage',
                  target: { kind: 'channel', id: channel.id, name: channel.name, roleIds: channel.roleIds, e2ee: channel.e2ee, topic: channel.topic, slowmodeSeconds: channel.slowmodeSeconds ?? 0, voice: channel.kind === 'voice' },
                })
              }
            >
              <Settings size={13} />
            </button>
            <button
              type="button"
              className="icon-btn h-6 w-6 hover:text-danger"
              title={t('serverPanel.deleteChannel')}
              aria-label={t('serverPanel.deleteChannel')}
              onClick={() => void remove()}
            >
              <Trash2 size={13} />
            </button>
          </span>
        )}
      </div>
      {isVoice && presence && presence.length > 0 && (
        <ul className="mb-1 ml-7 space-y-0.5" data-testid="voice-presence">
          {presence.map((u) => (
            <PresenceRow key={u.user_id} user={u} />
          ))}
        </ul>
      )}
    </li>
  );
}

function ChannelTree({ groups, canManage }: { groups: ChannelGroup[]; canManage: boolean }) {
  const t = useT();
  const drag = useRef<DragItem | null>(null);
  const activeServerId = useServerStore((s) => s.activeServerId);
  const show = useShellDialogs((s) => s.show);

  async function drop(target: DropTarget) {
    const item = drag.current;
    drag.current = null;
    if (!item || !canManage) return;
    const plan = planDrop(useChannelStore.getState().groups, item, target);
    if (!plan) return;
    const serverId = activeServerId;
    try {
      if (plan.kind === 'channels') await reorderChannels(serverId, plan.channels);
      else await reorderCategories(serverId, plan.categories);
      await reloadChannelTree(serverId);
    } catch (e) {
      void alertDialog(errorText(e));
    }
  }

  // Without the right, nothing is draggable and no drop is accepted.
  const dragProps = (target: DropTarget, draggable = true) =>
    canManage
      ? {
          draggable,
          onDragStart: (e: DragEvent) => {
            e.stopPropagation();
            drag.current = target;
            e.dataTransfer.effectAllowed = 'move';
            e.dataTransfer.setData('text/plain', target.id);
          },
          onDragOver: (e: DragEvent) => {
            if (!drag.current) return;
            e.preventDefault();
            e.dataTransfer.dropEffect = 'move';
          },
          onDrop: (e: DragEvent) => {
            e.preventDefault();
            e.stopPropagation();
            void drop(target);
          },
          onDragEnd: () => {
            drag.current = null;
          },
        }
      : {};

  if (groups.length === 0) return <p className="px-3 py-2 text-sm text-mute">{t('server.noChannels')}</p>;
  return (
    <div className="space-y-3 px-2 pb-3" data-testid="channel-tree">
      {groups.map((g) => {
        const real = g.id !== UNCATEGORISED;
        return (
          <section key={g.id} data-group={g.label}>
            <div
              className="group flex items-center gap-1 px-2 pb-1 pt-1 text-[11px] font-semibold uppercase tracking-wider text-mute"
              {...dragProps({ type: 'category', id: g.id }, real)}
            >
              <span className="flex-1 truncate">{g.id === UNCATEGORISED_GROUP_ID ? t('nav.channels') : g.label}</span>
              {real && canManage && (
                <button
                  type="button"
                  className="icon-btn hidden h-5 w-5 group-hover:inline-flex"
                  title={t('serverPanel.categorySettings')}
                  aria-label={t('serverPanel.categorySettings')}
                  onClick={() =>
                    show({ kind: 'manage', target: { kind: 'category', id: g.id, name: g.label, roleIds: g.roleIds, e2ee: false } })
                  }
                >
                  <Settings size={12} />
                </button>
              )}
            </div>
            <ul className="space-y-0.5">
              {g.channels.map((c) => (
                <ChannelRow key={c.id} channel={c} canManage={canManage} dragProps={(t) => dragProps(t)} />
              ))}
            </ul>
          </section>
        );
      })}
    </div>
  );
}

export function ChannelSidebar() {
  const t = useT();
  const servers = useServerStore((s) => s.servers);
  const active = servers.find((s) => s.active);
  const perms = useServerStore((s) => s.perms);
  const groups = useChannelStore((s) => s.groups);
  const show = useShellDialogs((s) => s.show);
  const me = useMemberStore((s) => s.me);
  const canManage = hasPermission(perms, Permission.MANAGE_CHANNELS);
  const meId = me?.id ?? '';
  useEffect(() => useReadMarks.getState().load(meId), [meId]);
  useEffect(() => trackReadMarks(), []);

  async function leave() {
    if (!active) return;
    if (!(await confirmDialog(t('serverPanel.confirmLeave', { name: active.name }), { danger: true, confirmLabel: t('server.leaveServer') }))) return;
    try {
      await leaveServer(active.id);
      useServerStore.getState().removeServer(active.id);
    } catch (e) {
      void alertDialog(errorText(e));
    }
  }

  const hasTickets = !!active?.ticketLogChannelId;
  return (
    <nav className="flex h-full flex-col" data-testid="channel-sidebar" data-user={me?.id}>
      <div className="flex h-12 shrink-0 items-center gap-0.5 border-b border-line pl-3 pr-1">
        <span className="flex-1 truncate text-xs font-semibold uppercase tracking-wider text-mute">{t('nav.serverList')}</span>
        <IconButton label={t('nav.searchMessages')} onClick={() => show({ kind: 'search' })}>
          <Search size={15} />
        </IconButton>
        {hasTickets && (
          <IconButton label={t('serverPanel.submitTicket')} onClick={() => show({ kind: 'submitTicket' })}>
            <LifeBuoy size={15} />
          </IconButton>
        )}
        {hasTickets && hasPermission(perms, Permission.MANAGE_MESSAGES) && (
          <IconButton label={t('serverPanel.ticketQueue')} onClick={() => show({ kind: 'ticketQueue' })}>
            <Inbox size={15} />
          </IconButton>
        )}
        {hasPermission(perms, Permission.CREATE_INVITE) && (
          <IconButton label={t('server.invitePeople')} onClick={() => show({ kind: 'invite' })}>
            <UserPlus size={15} />
          </IconButton>
        )}
        {(hasPermission(perms, Permission.MANAGE_SERVER) || hasPermission(perms, Permission.MANAGE_ROLES)) && (
          <IconButton label={t('server.serverSettings')} onClick={() => show({ kind: 'serverSettings' })}>
            <Settings size={15} />
          </IconButton>
        )}
        {active && perms && !perms.owner && (
          <IconButton label={t('server.leaveServer')} onClick={() => void leave()}>
            <DoorOpen size={15} />
          </IconButton>
        )}
        <IconButton label={t('server.joinServer')} onClick={() => show({ kind: 'joinServer' })}>
          <LogIn size={15} />
        </IconButton>
        <IconButton label={t('server.createServer')} onClick={() => show({ kind: 'createServer' })}>
          <Plus size={15} />
        </IconButton>
      </div>
      <ServerCard />
      <div className="min-h-0 flex-1 overflow-y-auto">
        {active ? (
          <>
            <div className="flex items-center px-4 pb-1 pt-3">
              <span className="flex-1 text-[11px] font-semibold uppercase tracking-wider text-mute">{t('nav.channels')}</span>
              {canManage && (
                <IconButton label={t('server.createChannel')} onClick={() => show({ kind: 'createChannel' })}>
                  <Plus size={14} />
                </IconButton>
              )}
            </div>
            <ChannelTree groups={groups} canManage={canManage} />
          </>
        ) : (
          <div data-testid="no-servers" className="flex flex-col items-center gap-3 px-5 py-10 text-center">
            <p className="font-display text-base text-ink">{t('serverPanel.noServers')}</p>
            <p className="text-sm text-mute">{t('serverPanel.noServersHint')}</p>
            <button type="button" className="w-full rounded-lg border border-emerald/50 bg-emerald/10 px-3 py-2 text-sm font-semibold text-emerald hover:bg-emerald/20" onClick={() => show({ kind: 'createServer' })}>
              {t('serverPanel.createServerCta')}
            </button>
            <button type="button" className="w-full rounded-lg border border-line px-3 py-2 text-sm text-ink hover:bg-white/5" onClick={() => show({ kind: 'joinServer' })}>
              {t('serverPanel.joinWithCodeCta')}
            </button>
          </div>
        )}
      </div>
      <VoiceNotice />
      <VoiceBarIn place="sidebar" />
    </nav>
  );
}
