// The two voice sessions of the page: the voice channel the user is in, and a server's command net.
// Both are made on first use and live as long as the page.
import { VoiceSession } from './session';

export { CameraError, MicrophoneError, SCREEN_PICKER_TIMEOUT_MS, VoiceSession, type VideoSource } from './session';
export { MAX_USER_VOLUME, isPriorityMetadata, playbackGain, playbackPlan, type AudioMix } from './audio';
export { NoiseSuppressionError } from './noise';
export { listDevices, type AudioDevice, type AudioDevices } from './devices';
export { GATE_HOLD_MS, gateThreshold, levelDb, stepGate } from './gate';
export {
  readCommandKey,
  readPttKey,
  readPushToTalk,
  readSensitivity,
  writePttKey,
  writePushToTalk,
  writeSensitivity,
} from './preferences';

let main: VoiceSession | null = null;
let command: VoiceSession | null = null;

export function voiceSession(): VoiceSession {
  return (main ??= new VoiceSession({ label: 'main' }));
}

export function commandNetSession(): VoiceSession {
  return (command ??= new VoiceSession({ label: 'command' }));
}

// Device and volume choices made in the settings go to the main session; the command net keeps what
// it read when it was made.
export const inputDevice = (): string => voiceSession().inputDevice();
export const setInputDevice = (id: string): Promise<void> => voiceSession().setInputDevice(id);
export const outputDevice = (): string => voiceSession().outputDevice();
export const setOutputDevice = (id: string): Promise<void> => voiceSession().setOutputDevice(id);
export const masterVolume = (): number => voiceSession().masterVolume();
export const setMasterVolume = (percent: number): void => voiceSession().setMasterVolume(percent);

// Noise suppression belongs to the microphone, which both sessions publish: the choice reaches both.
export const noiseSuppression = (): boolean => voiceSession().noiseSuppression();
export async function setNoiseSuppression(on: boolean): Promise<void> {
  await Promise.all([voiceSession().setNoiseSuppression(on), command?.setNoiseSuppression(on)]);
}
