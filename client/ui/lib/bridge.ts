// Stand-in for the client bridge module: every call is inert outside the desktop host and
// swallows its failures inside it. Swap for client/core/bridge once that lands.
import { localStore } from '../../core';

interface HostBridge {
  invoke(command: string, args?: object): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): (() => void) | Promise<() => void>;
  emit(event: string, payload: unknown): void;
  checkUpdate?: () => Promise<{ downloadAndInstall(): Promise<void> } | null>;
  restart?: () => Promise<void>;
}
const bridge = (globalThis as { __HOST_BRIDGE__?: HostBridge }).__HOST_BRIDGE__;
export const inHost = !!bridge;

const quiet = async (f: () => unknown) => {
  try {
    await f();
  } catch {
    /* the host refused; nothing to tell the user */
  }
};
export const setPushToTalk = (enabled: boolean, key?: string) =>
  inHost
    ? quiet(() =>
        enabled
          ? bridge!.invoke('enable_ptt', { accel: key || localStore.get('tmh_ptt_key') || 'F8' })
          : bridge!.invoke('disable_ptt', {}),
      )
    : Promise.resolve();
export const setCommandPushToTalk = (enabled: boolean, key?: string) =>
  inHost
    ? quiet(() =>
        enabled
          ? bridge!.invoke('enable_command_ptt', { accel: key || localStore.get('tmh_cmd_key') || 'F9' })
          : bridge!.invoke('disable_command_ptt', {}),
      )
    : Promise.resolve();
export const setOverlayVisible = (visible: boolean) =>
  inHost ? quiet(() => bridge!.invoke('set_overlay', { visible })) : Promise.resolve();
export const publishVoiceOverlay = (payload: unknown) =>
  inHost ? quiet(() => bridge!.emit('voice-overlay', payload)) : Promise.resolve();
export async function onHostEvent(name: string, cb: (payload: unknown) => void): Promise<() => void> {
  if (!inHost) return () => {};
  try {
    return await bridge!.listen(name, cb);
  } catch {
    return () => {};
  }
}
export const checkForUpdate = () =>
  inHost
    ? quiet(async () => {
        const update = await bridge!.checkUpdate?.();
        if (!update) return;
        await update.downloadAndInstall();
        await bridge!.restart?.();
      })
    : Promise.resolve();
