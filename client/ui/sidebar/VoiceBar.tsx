import { Camera, Megaphone, Mic, MicOff, MonitorUp, PhoneOff, Headphones, HeadphoneOff, Volume2 } from 'lucide-react';
import type { ReactNode } from 'react';
import { Permission, hasPermission, useChannelStore, useServerStore, useVoiceStateStore } from '../../core';
import { useT } from '../../core/i18n';
import { voiceSession } from '../../voice';
import { joinCommandNet, leaveCommandNet, leaveVoice } from '../shell/operations';
import { useVoiceNoticeStore } from '../shell/voiceNotice';
import { useDrawerStore } from '../shell/DrawerStore';
import { useMediaQuery } from '../common/useMediaQuery';

function BarButton({ on, label, onClick, children }: { on: boolean; label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-pressed={on}
      onClick={onClick}
      className={'icon-btn ' + (on ? 'bg-emerald/15 text-emerald hover:text-emerald' : '')}
    >
      {children}
    </button>
  );
}

/** The user's current voice room with its controls; shown while connecting or connected. */
export function VoiceBar() {
  const t = useT();
  const voice = useVoiceStateStore((s) => s.voice);
  const command = useVoiceStateStore((s) => s.command);
  const perms = useServerStore((s) => s.perms);
  const activeServerId = useServerStore((s) => s.activeServerId);
  const roomName = useChannelStore((s) => {
    for (const g of s.groups) for (const c of g.channels) if (c.id === voice.roomId) return c.name;
    return null;
  });
  const pending = useVoiceNoticeStore((s) => s.pending);
  if (!voice.connecting && !voice.connected && !pending) return null;
  const connected = voice.connected;
  const netUp = command.connected;
  const netBusy = netUp || command.connecting;
  const session = voiceSession();
  return (
    <div data-testid="voice-bar" data-state={connected ? "connected" : "connecting"} className="border-t border-line bg-obsidian/60 p-2">
      <div className="mb-1 flex items-center gap-2 px-1 text-sm">
        <span className={'h-2 w-2 rounded-full ' + (connected ? 'pulse-dot bg-emerald' : 'bg-gold')} />
        <Volume2 size={14} className="text-mute" />
        <span className="truncate font-medium">{connected ? roomName ?? t('voice.voice') : t('voice.connecting')}</span>
      </div>
      {connected && voice.listenOnly && (
        <p data-testid="voice-listen-only" className="mb-1 px-1 text-xs text-mute">
          {t('voice.listenOnly')}
        </p>
      )}
      <div className="flex flex-wrap items-center gap-1">
        {!voice.listenOnly && (
          <BarButton on={voice.micOn} label={voice.micOn ? t('voice.mute') : t('voice.unmute')} onClick={() => void session.toggleMic()}>
            {voice.micOn ? <Mic size={16} /> : <MicOff size={16} />}
          </BarButton>
        )}
        <BarButton on={voice.deafened} label={voice.deafened ? t('voice.undeafen') : t('voice.deafen')} onClick={() => void session.toggleDeafen()}>
          {voice.deafened ? <HeadphoneOff size={16} /> : <Headphones size={16} />}
        </BarButton>
        {!voice.listenOnly && (
          <BarButton on={voice.screenOn} label={t('voice.shareScreen')} onClick={() => void session.toggleScreenShare().catch(() => {})}>
            <MonitorUp size={16} />
          </BarButton>
        )}
        {!voice.listenOnly && (
          <BarButton on={voice.camOn} label={t('voice.camera')} onClick={() => void session.toggleCamera().catch((e) => useVoiceNoticeStore.getState().show(e))}>
            <Camera size={16} />
          </BarButton>
        )}
        {hasPermission(perms, Permission.PRIORITY_SPEAKER) && (
          <BarButton
            on={netUp}
            label={netUp ? t('voice.leaveCommandNet') : t('voice.joinCommandNet')}
            onClick={() =>
              void (netBusy ? leaveCommandNet() : joinCommandNet(activeServerId)).catch((e) => useVoiceNoticeStore.getState().show(e))
            }
          >
            <Megaphone size={16} className={netUp && command.micOn ? 'text-gold' : ''} />
          </BarButton>
        )}
        <button
          type="button"
          title={t('voice.disconnect')}
          aria-label={t('voice.disconnect')}
          onClick={() => void leaveVoice()}
          className="icon-btn ml-auto text-danger hover:bg-danger/10 hover:text-danger"
        >
          <PhoneOff size={16} />
        </button>
      </div>
    </div>
  );
}

/** Below this width the channel list is a drawer (the shell's `max-lg` layout). */
export const DRAWER_QUERY = '(max-width: 1023.98px)';

/**
 * Where the voice bar goes: in the channel list, or, while that list is a closed drawer, at the
 * foot of the window, so mute and leave stay within reach. Only one of the two places shows it.
 */
export function VoiceBarIn({ place }: { place: 'sidebar' | 'window' }) {
  const drawer = useMediaQuery(DRAWER_QUERY);
  const navOpen = useDrawerStore((s) => s.navOpen);
  const inWindow = drawer && !navOpen;
  if ((place === 'window') !== inWindow) return null;
  return <VoiceBar />;
}
