import { useEffect, useState } from 'react';
import {
  gateway,
  localStore,
  useChannelStore,
  useEncryptionStatusStore,
  useMemberStore,
  useServerStore,
  useVoiceStateStore,
  installGatewayHandlers,
} from '../../core';
import { checkForUpdate, inHost, onHostEvent, publishVoiceOverlay, setOverlayVisible, setPushToTalk } from '../../core/bridge';
import { isEncrypted, startKeyManager, syncChannelGroup } from '../../e2ee/conversations';
import { attachLocalSearch } from '../../e2ee/localSearch';
import { commandNetSession, readCommandKey, readPttKey, voiceSession } from '../../voice';
import { useDrawerStore } from './DrawerStore';
import { listenForHeldKey } from './pageKeys';
import { useVoiceNoticeStore } from './voiceNotice';
import { guard } from './guard';
import { loadServer, runStartup } from './startup';
import { TopBar } from '../topbar/TopBar';
import { ChannelSidebar } from '../sidebar/ChannelSidebar';
import { VoiceBarIn } from '../sidebar/VoiceBar';
import { ChatStage } from '../stage/ChatStage';
import { MemberPanel } from './MemberPanel';
import { WelcomeDialog } from '../welcome/WelcomeDialog';
import { DialogHost } from './DialogHost';
import { ConversationPanel } from '../conversations/ConversationPanel';
import { registerEventScreens } from '../events/register';
import { InPageDialogHost } from '../common/InPageDialog';
import { OfflineBanner } from '../common/OfflineBanner';
import { pushToTalkMode, voiceDropped } from './operations';

registerEventScreens();

/**
 * The push-to-talk key and the microphone: in push-to-talk mode the microphone is open exactly
 * while the key is held; otherwise each press toggles it and a release does nothing.
 */
export function applyPttKey(
  mic: { setMic(on: boolean): unknown; toggleMic(): unknown },
  pttMode: boolean,
  pressed: boolean,
): void {
  if (pttMode) void mic.setMic(pressed);
  else if (pressed) void mic.toggleMic();
}

function useStartup(authorised: boolean) {
  useEffect(() => {
    if (!authorised) return;
    let cancelled = false;
    runStartup(() => cancelled).catch((e) => console.warn('bootstrap failed', e));
    return () => {
      cancelled = true;
    };
  }, [authorised]);
}

function useServerLoad() {
  const activeServerId = useServerStore((s) => s.activeServerId);
  const nonce = useServerStore((s) => s.refreshNonce);
  useEffect(() => {
    if (!activeServerId) {
      // The last server is gone (left, kicked or banned): nothing of it may stay on screen.
      useChannelStore.getState().setGroups([]);
      useMemberStore.getState().setMembers([]);
      return;
    }
    let cancelled = false;
    loadServer(activeServerId, () => cancelled).catch((e) => {
      if (!cancelled) console.warn('server load failed', e);
    });
    return () => {
      cancelled = true;
    };
  }, [activeServerId, nonce]);
}

function useGateway(authorised: boolean) {
  useEffect(() => {
    if (!authorised) return;
    const uninstall = installGatewayHandlers();
    gateway().connect();
    return () => {
      uninstall();
      gateway().close();
    };
  }, [authorised]);
}

function useKeyManager() {
  const userId = useMemberStore((s) => s.me?.id ?? '');
  useEffect(() => {
    if (!userId) return;
    const status = useEncryptionStatusStore.getState();
    const start = startKeyManager(userId, {
      onReady: () => status.setReady(true),
      onApplied: () => useEncryptionStatusStore.getState().bumpRedecrypt(),
      onPoll: syncActiveEncryptedChannel,
    });
    // Encrypted channels are searched on this device, from the manager's plaintext cache.
    let stopped = false;
    let detachSearch: (() => void) | null = null;
    void start.started.then(async (km) => {
      if (!km || stopped) return;
      const detach = await attachLocalSearch(km).catch((e) => {
        console.warn('search index failed', e);
        return null;
      });
      if (stopped) detach?.();
      else detachSearch = detach;
    });
    return () => {
      stopped = true;
      detachSearch?.();
      start.stop();
      useEncryptionStatusStore.getState().setReady(false);
    };
  }, [userId]);
}

/** Each inbox poll keeps the open encrypted channel's group in line, so a late member gets in while its keeper is online. */
async function syncActiveEncryptedChannel(): Promise<void> {
  const { activeChannelId, groups } = useChannelStore.getState();
  const channel = groups.flatMap((g) => g.channels).find((c) => c.id === activeChannelId);
  if (!channel || !isEncrypted(channel)) return;
  if (await syncChannelGroup(channel.id, useMemberStore.getState().members)) useEncryptionStatusStore.getState().bumpRedecrypt();
}

function useVoiceSnapshots() {
  useEffect(() => {
    const main = voiceSession();
    const net = commandNetSession();
    main.onUpdate = (s) => useVoiceStateStore.getState().setVoice(s);
    net.onUpdate = (s) => useVoiceStateStore.getState().setCommand(s);
    main.onError = net.onError = (e) => useVoiceNoticeStore.getState().show(e);
    main.onDropped = voiceDropped;
    return () => {
      main.onDropped = () => {};
      main.onUpdate = () => {};
      net.onUpdate = () => {};
      main.onError = net.onError = () => {};
    };
  }, []);
}

function roomName(id: string | null): string | null {
  if (!id) return null;
  for (const g of useChannelStore.getState().groups) for (const c of g.channels) if (c.id === id) return c.name;
  return null;
}

/** Outside the desktop host there is no global hook: the same keys work while the page has focus. */
function usePagePushToTalk() {
  useEffect(() => {
    if (inHost) return;
    const offs = [
      listenForHeldKey(
        readPttKey,
        (pressed) => applyPttKey(voiceSession(), pushToTalkMode(), pressed),
      ),
      listenForHeldKey(
        readCommandKey,
        (pressed) => void commandNetSession().setMic(pressed),
      ),
    ];
    return () => offs.forEach((off) => off());
  }, []);
}

function useHostBridge() {
  const snapshot = useVoiceStateStore((s) => s.voice);
  const name = useChannelStore(() => roomName(snapshot.roomId));
  useEffect(() => {
    if (!inHost) return;
    void checkForUpdate();
    if (pushToTalkMode()) void setPushToTalk(true);
    const offs = [
      onHostEvent('ptt', (pressed) => applyPttKey(voiceSession(), pushToTalkMode(), pressed === true)),
      onHostEvent('command-ptt', (pressed) => void commandNetSession().setMic(pressed === true)),
    ];
    return () => offs.forEach((p) => void p.then((off) => off()));
  }, []);
  useEffect(() => {
    if (!inHost) return;
    if (localStore.get('tmh_overlay') !== '1' || !snapshot.connected) {
      void setOverlayVisible(false);
      return;
    }
    void setOverlayVisible(true).then(() =>
      publishVoiceOverlay({
        room: name,
        talkers: snapshot.peers.map((p) => ({ identity: p.identity, name: p.name, speaking: p.speaking, micOn: p.micOn })),
      }),
    );
  }, [snapshot, name]);
}

export function Shell() {
  const [authorised] = useState(guard);
  useStartup(authorised);
  useServerLoad();
  useGateway(authorised);
  useKeyManager();
  useVoiceSnapshots();
  useHostBridge();
  usePagePushToTalk();

  const { navOpen, membersOpen, closeDrawers } = useDrawerStore();
  const loaded = useServerStore((s) => s.loaded);
  const noServers = useServerStore((s) => s.servers.length === 0);
  const [welcomeDismissed, setWelcomeDismissed] = useState(false);

  if (!authorised) {
    return (
      <main data-page="splash" className="flex h-full items-center justify-center">
        <span className="font-brand text-5xl tracking-widest text-emerald">TARNHOLM</span>
      </main>
    );
  }

  return (
    <main data-page="shell" className="flex h-full flex-col bg-obsidian text-ink">
      <OfflineBanner />
      <TopBar />
      <div className="relative flex min-h-0 flex-1">
        <aside
          data-drawer="nav"
          data-open={navOpen}
          className={
            'z-30 w-72 shrink-0 border-r border-line bg-panel transition-transform duration-200 ' +
            'max-lg:fixed max-lg:bottom-0 max-lg:left-0 max-lg:top-12 max-lg:shadow-2xl max-lg:shadow-black ' +
            (navOpen ? 'max-lg:translate-x-0' : 'max-lg:-translate-x-full')
          }
        >
          <ChannelSidebar />
        </aside>
        <ChatStage />
        <aside
          data-drawer="members"
          data-open={membersOpen}
          className={
            'z-30 w-64 shrink-0 border-l border-line bg-panel transition-transform duration-200 ' +
            'max-xl:fixed max-xl:bottom-0 max-xl:right-0 max-xl:top-12 max-xl:shadow-2xl max-xl:shadow-black ' +
            (membersOpen ? 'max-xl:translate-x-0' : 'max-xl:translate-x-full')
          }
        >
          <MemberPanel />
        </aside>
        {(navOpen || membersOpen) && (
          <div data-testid="drawer-backdrop" className="fixed inset-0 top-12 z-20 bg-obsidian/60" onClick={closeDrawers} />
        )}
      </div>
      <VoiceBarIn place="window" />
      <DialogHost />
      <ConversationPanel />
      {loaded && noServers && !welcomeDismissed && <WelcomeDialog onClose={() => setWelcomeDismissed(true)} />}
      <InPageDialogHost />
    </main>
  );
}
