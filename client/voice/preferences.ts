// What the sessions read from the local store when they are made, and how they write it back.
import { localStore } from '../core';
import { clamp01, clampUserVolume } from './audio';

export const KEY_MASTER = 'tmh_aud_master';
export const KEY_USER_VOLUMES = 'tmh_uservol';
/** the volume of each person's screen-share sound, in the same form as the voices' */
export const KEY_SCREEN_VOLUMES = 'tmh_screenvol';
export const KEY_OUTPUT = 'tmh_aud_out';
export const KEY_INPUT = 'tmh_aud_in';
/** "1" once the user turned noise suppression off; it is on by default */
export const KEY_NOISE_OFF = 'tmh_aud_noise_off';

export interface StoredAudio {
  master: number;
  userVol: Map<string, number>;
  screenVol: Map<string, number>;
  inputId: string;
  outputId: string;
  noiseSuppression: boolean;
}

/** A map from identity to whole-number percent; entries that are not numbers are dropped. */
function readVolumes(key: string): Map<string, number> {
  const volumes = new Map<string, number>();
  try {
    const parsed: unknown = JSON.parse(localStore.get(key) || '{}');
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      for (const [identity, value] of Object.entries(parsed as Record<string, unknown>)) {
        const n = Number(value);
        if (typeof value === 'number' || (typeof value === 'string' && value.trim() !== '')) {
          if (Number.isFinite(n)) volumes.set(identity, clampUserVolume(n / 100));
        }
      }
    }
  } catch {
    // An unreadable map is dropped: everybody plays at full volume.
  }
  return volumes;
}

export function readStoredAudio(): StoredAudio {
  const rawMaster = localStore.get(KEY_MASTER);
  const master = rawMaster !== null && rawMaster.trim() !== '' && Number.isFinite(Number(rawMaster))
    ? clamp01(Number(rawMaster) / 100)
    : 1;
  return {
    master,
    userVol: readVolumes(KEY_USER_VOLUMES),
    screenVol: readVolumes(KEY_SCREEN_VOLUMES),
    inputId: localStore.get(KEY_INPUT) ?? '',
    outputId: localStore.get(KEY_OUTPUT) ?? '',
    noiseSuppression: localStore.get(KEY_NOISE_OFF) !== '1',
  };
}

function writeVolumes(key: string, volumes: ReadonlyMap<string, number>): void {
  const out: Record<string, number> = {};
  for (const [identity, v] of volumes) out[identity] = Math.round(v * 100);
  localStore.set(key, JSON.stringify(out));
}

export const writeUserVolumes = (userVol: ReadonlyMap<string, number>): void => writeVolumes(KEY_USER_VOLUMES, userVol);
export const writeScreenVolumes = (screenVol: ReadonlyMap<string, number>): void => writeVolumes(KEY_SCREEN_VOLUMES, screenVol);

export function writeNoiseSuppression(on: boolean): void {
  if (on) localStore.remove(KEY_NOISE_OFF);
  else localStore.set(KEY_NOISE_OFF, '1');
}

// ---- how the microphone opens: push-to-talk (mode and key) or voice activity (sensitivity)

export const KEY_PTT = 'tmh_ptt';
export const KEY_PTT_KEY = 'tmh_ptt_key';
export const KEY_COMMAND_KEY = 'tmh_cmd_key';
export const KEY_SENSITIVITY = 'tmh_aud_sens';
export const DEFAULT_PTT_KEY = 'F8';
export const DEFAULT_COMMAND_KEY = 'F9';

/** Whether the microphone opens only while the push-to-talk key is held. */
export const readPushToTalk = (): boolean => localStore.get(KEY_PTT) === '1';

export function writePushToTalk(on: boolean): void {
  if (on) localStore.set(KEY_PTT, '1');
  else localStore.remove(KEY_PTT);
}

/** The push-to-talk key as an accelerator ("F8", "Ctrl+K", "Space"). */
export const readPttKey = (): string => localStore.get(KEY_PTT_KEY) || DEFAULT_PTT_KEY;
export const readCommandKey = (): string => localStore.get(KEY_COMMAND_KEY) || DEFAULT_COMMAND_KEY;

export function writePttKey(accelerator: string): void {
  localStore.set(KEY_PTT_KEY, accelerator);
}

/**
 * How loud the microphone must be before voice activity sends it, 0–100; 0 (the default) sends
 * everything the microphone hears.
 */
export function readSensitivity(): number {
  const n = Number(localStore.get(KEY_SENSITIVITY));
  return Number.isFinite(n) ? Math.min(100, Math.max(0, Math.round(n))) : 0;
}

export function writeSensitivity(value: number): void {
  const v = Math.min(100, Math.max(0, Math.round(value)));
  if (v === 0) localStore.remove(KEY_SENSITIVITY);
  else localStore.set(KEY_SENSITIVITY, String(v));
}
