// The client's only way to the desktop host. Inside the host every page carries __HOST_BRIDGE__;
// in a plain browser it does not, and every operation here does nothing. Operations never throw
// and never wait for more than the call itself: a refused or failing host call is swallowed.
import { BRIDGE_MARKER } from './endpoints';
import { localStore } from './storage';

/** One participant line of the overlay. */
export interface OverlayTalker {
  identity: string;
  name: string;
  speaking: boolean;
  micOn: boolean;
}

/** The "voice-overlay" event's payload; the receiver replaces its whole state with each one. */
export interface OverlayPayload {
  room: string | null;
  talkers: OverlayTalker[];
}

export const EMPTY_OVERLAY_PAYLOAD: OverlayPayload = Object.freeze({ room: null, talkers: [] }) as OverlayPayload;

/** Update offered by the host's updater. */
export interface HostUpdate {
  version: string;
  date?: string;
  body?: string;
  handle: number;
}

/** What the host installs on every page it serves. */
export interface HostBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): () => void;
  emit(event: string, payload: unknown): Promise<unknown> | void;
  updater?: {
    check(): Promise<HostUpdate | null>;
    downloadAndInstall(handle: number): Promise<unknown>;
    restart(): Promise<unknown>;
  };
  seal?(plain: string): string;
  unseal?(sealed: string): string | null;
}

function marker(): HostBridge | undefined {
  const b = (globalThis as Record<string, unknown>)[BRIDGE_MARKER];
  return b != null && typeof b === 'object' ? (b as HostBridge) : undefined;
}

/** Whether this page runs inside the desktop host; decided once, when the module loads. */
export const inHost: boolean = marker() !== undefined;

// The host's operations are looked up on first use, so a page outside the host never touches them.
let api: HostBridge | undefined;
function host(): HostBridge {
  if (!api) {
    api = marker();
    if (!api) throw new Error('host bridge is gone');
  }
  return api;
}

const noop = () => {};

async function quietly(work: () => unknown): Promise<void> {
  if (!inHost) return;
  try {
    await work();
  } catch {
    // a refused command or a failed host operation changes nothing for the caller
  }
}

function storedKey(storeKey: 'tmh_ptt_key' | 'tmh_cmd_key', fallback: string): string {
  const value = localStore.get(storeKey);
  return value ? value : fallback;
}

/** Arms (with the given key, else `tmh_ptt_key`, else "F8") or disarms push-to-talk. */
export function setPushToTalk(enabled: boolean, key?: string): Promise<void> {
  return quietly(() =>
    enabled
      ? host().invoke('enable_ptt', { accel: key || storedKey('tmh_ptt_key', 'F8') })
      : host().invoke('disable_ptt'),
  );
}

/** The same for the command-net key (`tmh_cmd_key`, default "F9"). */
export function setCommandPushToTalk(enabled: boolean, key?: string): Promise<void> {
  return quietly(() =>
    enabled
      ? host().invoke('enable_command_ptt', { accel: key || storedKey('tmh_cmd_key', 'F9') })
      : host().invoke('disable_command_ptt'),
  );
}

/** Which global key source the host listens with: the `key_source` command and "key-source" event. */
export interface KeySourceStatus {
  source: 'none' | 'x11' | 'win32' | 'portal';
  /** Why a Wayland session fell back to X11 raw input. */
  fallback: 'unavailable' | 'refused' | 'gone' | null;
  /** The desktop is asking the user to confirm its shortcuts. */
  pending: boolean;
  /** The keys as the desktop reports them (portal only). */
  triggers: { ptt: string | null; commandPtt: string | null };
}

const SOURCES = ['none', 'x11', 'win32', 'portal'] as const;
const FALLBACKS = ['unavailable', 'refused', 'gone'] as const;

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

/** The host's payload as a status; anything malformed is no status at all. */
export function readKeySourceStatus(payload: unknown): KeySourceStatus | null {
  if (payload == null || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  const source = SOURCES.find((s) => s === p.source);
  if (!source) return null;
  const triggers = (p.triggers != null && typeof p.triggers === 'object' ? p.triggers : {}) as Record<string, unknown>;
  return {
    source,
    fallback: FALLBACKS.find((f) => f === p.fallback) ?? null,
    pending: p.pending === true,
    triggers: { ptt: textOrNull(triggers.ptt), commandPtt: textOrNull(triggers.commandPtt) },
  };
}

/** The key source now; null outside the host or when the host cannot say. */
export async function keySourceStatus(): Promise<KeySourceStatus | null> {
  if (!inHost) return null;
  try {
    return readKeySourceStatus(await host().invoke('key_source'));
  } catch {
    return null;
  }
}

/** Each change of the key source (a fallback, the desktop's answer, a key the user changed there). */
export function onKeySourceChange(callback: (status: KeySourceStatus) => void): Promise<() => void> {
  return onHostEvent('key-source', (payload) => {
    const status = readKeySourceStatus(payload);
    if (status) callback(status);
  });
}

export function setOverlayVisible(visible: boolean): Promise<void> {
  return quietly(() => host().invoke('set_overlay', { visible }));
}

export function publishVoiceOverlay(payload: OverlayPayload): Promise<void> {
  return quietly(() => host().emit('voice-overlay', payload));
}

/** Listens to a host event; resolves to its unsubscribe function (a do-nothing one on failure). */
export async function onHostEvent(event: string, callback: (payload: unknown) => void): Promise<() => void> {
  if (!inHost) return noop;
  try {
    const unlisten = await host().listen(event, callback);
    return typeof unlisten === 'function' ? unlisten : noop;
  } catch {
    return noop;
  }
}

export function onVoiceOverlay(callback: (payload: OverlayPayload) => void): Promise<() => void> {
  return onHostEvent('voice-overlay', (payload) => callback(payload as OverlayPayload));
}

/** Asks the host for a newer signed release; when there is one it is installed (the host quits). */
export function checkForUpdate(): Promise<void> {
  return quietly(async () => {
    const updater = host().updater;
    if (!updater) return;
    const update = await updater.check();
    if (!update) return;
    await updater.downloadAndInstall(update.handle);
    await updater.restart();
  });
}
