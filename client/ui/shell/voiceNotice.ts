// The one voice problem the user is shown at a time, and how a failure becomes its text.
import { create } from 'zustand';
import { ApiError } from '../../core';
import { CameraError, MicrophoneError, NoiseSuppressionError } from '../../voice';

export interface VoiceNotice {
  key: string;
  params?: Record<string, string>;
}

/** The catalogue text for a failure of joining voice or of the microphone. */
export function voiceNoticeFor(e: unknown): VoiceNotice {
  if (e instanceof ApiError) {
    if (e.status === 503) return { key: 'voice.errorNotSetUp' };
    if (e.status === 403) return { key: 'voice.errorForbidden' };
    if (e.status === 502 || e.status === 504) return { key: 'voice.errorUnreachable' };
    return { key: 'voice.errorFailed', params: { error: e.message } };
  }
  if (e instanceof MicrophoneError) {
    if (e.failure === 'denied') return { key: 'voice.errorMicDenied' };
    if (e.failure === 'missing') return { key: 'voice.errorMicMissing' };
    if (e.failure === 'busy') return { key: 'voice.errorMicBusy' };
    return { key: 'voice.errorFailed', params: { error: e.message } };
  }
  if (e instanceof CameraError) {
    if (e.failure === 'denied') return { key: 'voice.errorCameraDenied' };
    if (e.failure === 'missing') return { key: 'voice.errorCameraMissing' };
    if (e.failure === 'busy') return { key: 'voice.errorCameraBusy' };
    return { key: 'voice.errorFailed', params: { error: e.message } };
  }
  if (e instanceof NoiseSuppressionError) return { key: 'voice.errorNoiseSuppression' };
  // The media library's connection failures, told apart without loading the library: a refused
  // token is reason 0 (not allowed), everything else means the server was not reached.
  if (e instanceof Error && e.name === 'ConnectionError') {
    if ((e as Error & { reason?: unknown }).reason === 0) return { key: 'voice.errorRefused' };
    return { key: 'voice.errorUnreachable' };
  }
  return { key: 'voice.errorFailed', params: { error: e instanceof Error ? e.message : String(e) } };
}

/**
 * The problem shown to the user, and the channel being joined while its token is still being asked
 * for (the session itself reports "connecting" only once it has a token).
 */
export const useVoiceNoticeStore = create<{
  notice: VoiceNotice | null;
  pending: string | null;
  show(e: unknown): void;
  clear(): void;
  setPending(channelId: string | null): void;
}>((set) => ({
  notice: null,
  pending: null,
  show: (e) => set({ notice: voiceNoticeFor(e) }),
  clear: () => set({ notice: null }),
  setPending: (pending) => set({ pending }),
}));
