import { MicOff } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { useVoiceStateStore, type VoicePeer } from '../../core';
import { useT } from '../../core/i18n';
import { Avatar } from '../common/Avatar';
import { VolumeSlider } from '../common/VolumeSlider';
import { voiceSession, type VideoSource as Source } from '../../voice';

function VideoTile({ peer, source, wide }: { peer: VoicePeer; source: Source; wide?: boolean }) {
  const t = useT();
  const video = useRef<HTMLVideoElement>(null);
  const tile = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = video.current;
    const session = voiceSession();
    if (!el) return;
    session.attachVideo(peer.identity, source, el);
    return () => session.detachVideo(peer.identity, source, el);
  }, [peer.identity, source]);
  const caption = peer.name + (peer.isLocal ? t('voiceStage.youSuffix') : '') + (source === 'screen' ? t('voiceStage.screenSuffix') : '');
  const expand = () => {
    if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
    else void tile.current?.requestFullscreen().catch(() => {});
  };
  return (
    <div
      ref={tile}
      data-video-tile={source}
      data-identity={peer.identity}
      title={t('voiceStage.clickToExpand')}
      onClick={expand}
      className={'relative aspect-video cursor-pointer overflow-hidden rounded-lg border border-line bg-black ' + (wide ? 'col-span-full' : '')}
    >
      <video ref={video} muted autoPlay playsInline className="h-full w-full object-contain" />
      <span className="absolute bottom-1 left-2 rounded bg-black/60 px-1.5 text-xs text-ink">{caption}</span>
      {source === 'screen' && !peer.isLocal && peer.screenAudio && (
        <VolumeSlider identity={peer.identity} kind="screen" className="absolute bottom-1 right-2 w-40 rounded bg-black/60 px-1.5 py-0.5" />
      )}
    </div>
  );
}

function AvatarTile({ peer }: { peer: VoicePeer }) {
  const t = useT();
  return (
    <div
      data-voice-tile={peer.identity}
      data-mic={peer.micOn ? 'on' : 'off'}
      data-speaking={peer.speaking}
      className="flex aspect-video flex-col items-center justify-center gap-2 rounded-lg border border-line bg-card"
    >
      <span className={'rounded-full ' + (peer.speaking ? 'ring-2 ring-emerald shadow-[0_0_16px_rgb(var(--c-emerald)/0.7)]' : '')}>
        <Avatar name={peer.name} size={64} showStatus={false} />
      </span>
      <span className="flex items-center gap-1 text-sm text-ink">
        {peer.name}
        {peer.isLocal ? t('voiceStage.youSuffix') : ''}
        {!peer.micOn && <MicOff size={13} className="text-danger" />}
      </span>
    </div>
  );
}

/** Tiles for the voice room the user is in: screens first, then cameras or avatars. */
export function VoiceStage() {
  const peers = useVoiceStateStore((s) => s.voice.peers);
  return (
    <div data-voice-stage="" className="grid shrink-0 grid-cols-2 gap-2 border-b border-line bg-obsidian p-3 lg:grid-cols-3">
      {peers.filter((p) => p.screenOn).map((p) => <VideoTile key={'s' + p.identity} peer={p} source="screen" wide />)}
      {peers.map((p) => (p.camOn ? <VideoTile key={'c' + p.identity} peer={p} source="camera" /> : <AvatarTile key={'a' + p.identity} peer={p} />))}
    </div>
  );
}
