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
