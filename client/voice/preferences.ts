// What the sessions read from the local store when they are made, and how they write it back.
import { localStore } from '../core';
import { clamp01 } from './audio';

export const KEY_MASTER = 'tmh_aud_master';
export const KEY_USER_VOLUMES = 'tmh_uservol';
export const KEY_OUTPUT = 'tmh_aud_out';
export const KEY_INPUT = 'tmh_aud_in';

export interface StoredAudio {
  master: number;
  userVol: Map<string, number>;
  inputId: string;
  outputId: string;
}

export function readStoredAudio(): StoredAudio {
  const rawMaster = localStore.get(KEY_MASTER);
  const master = rawMaster !== null && rawMaster.trim() !== '' && Number.isFinite(Number(rawMaster))
    ? clamp01(Number(rawMaster) / 100)
    : 1;
  const userVol = new Map<string, number>();
  try {
    const parsed: unknown = JSON.parse(localStore.get(KEY_USER_VOLUMES) || '{}');
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      for (const [identity, value] of Object.entries(parsed as Record<string, unknown>)) {
        const n = Number(value);
        if (typeof value === 'number' || (typeof value === 'string' && value.trim() !== '')) {
          if (Number.isFinite(n)) userVol.set(identity, clamp01(n / 100));
        }
      }
    }
  } catch {
    // An unreadable map is dropped: everybody plays at full volume.
  }
  return {
    master,
    userVol,
    inputId: localStore.get(KEY_INPUT) ?? '',
    outputId: localStore.get(KEY_OUTPUT) ?? '',
  };
}

export function writeUserVolumes(userVol: ReadonlyMap<string, number>): void {
  const out: Record<string, number> = {};
  for (const [identity, v] of userVol) out[identity] = Math.round(v * 100);
  localStore.set(KEY_USER_VOLUMES, JSON.stringify(out));
}
