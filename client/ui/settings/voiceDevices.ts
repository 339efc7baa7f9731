// The voice operations the audio tab drives, in the shape of the voice module's exports. Until the
// voice sessions land, the choices are remembered under the voice module's own keys so they apply
// when it starts.
import { localStore } from '../../core';
import { voiceSession } from '../lib/voice';

export interface AudioDevice {
  deviceId: string;
  label: string;
}
export interface AudioDevices {
  inputs: AudioDevice[];
  outputs: AudioDevice[];
}

export async function listDevices(): Promise<AudioDevices> {
  try {
    const all = await navigator.mediaDevices.enumerateDevices();
    const pick = (kind: MediaDeviceKind) => all.filter((d) => d.kind === kind).map((d) => ({ deviceId: d.deviceId, label: d.label }));
    return { inputs: pick('audioinput'), outputs: pick('audiooutput') };
  } catch {
    return { inputs: [], outputs: [] };
  }
}

const stored = (key: string) => localStore.get(key) ?? '';
const remember = (key: string, id: string) => (id ? localStore.set(key, id) : localStore.remove(key));

export const inputDevice = (): string => stored('tmh_aud_in');
export const setInputDevice = async (id: string): Promise<void> => remember('tmh_aud_in', id);
export const outputDevice = (): string => stored('tmh_aud_out');
export const setOutputDevice = async (id: string): Promise<void> => remember('tmh_aud_out', id);
export const masterVolume = (): number => voiceSession().masterVolume();
export const setMasterVolume = (percent: number): void => voiceSession().setMasterVolume(percent);
