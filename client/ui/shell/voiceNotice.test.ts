import { ConnectionError } from 'livekit-client';
import { describe, expect, it } from 'vitest';
import { ApiError } from '../../core';
import en from '../../core/i18n/en.json';
import { CameraError, MicrophoneError, NoiseSuppressionError } from '../../voice';
import { voiceNoticeFor } from './voiceNotice';

const domError = (name: string) => Object.assign(new Error(name), { name });

describe('voiceNoticeFor', () => {
  it.each([
    [new ApiError('voice is not set up on this server', 503), 'voice.errorNotSetUp'],
    [new ApiError('missing permission', 403), 'voice.errorForbidden'],
    [new ApiError('the media server cannot be reached', 502), 'voice.errorUnreachable'],
    [new ApiError('that is not a voice channel', 400), 'voice.errorFailed'],
    [new MicrophoneError(domError('NotAllowedError')), 'voice.errorMicDenied'],
    [new MicrophoneError(domError('NotFoundError')), 'voice.errorMicMissing'],
    [new MicrophoneError(domError('NotReadableError')), 'voice.errorMicBusy'],
    [new CameraError('unavailable'), 'voice.errorCameraMissing'],
    [new CameraError(domError('NotAllowedError')), 'voice.errorCameraDenied'],
    [new CameraError(domError('NotReadableError')), 'voice.errorCameraBusy'],
    [ConnectionError.notAllowed('refused', 401), 'voice.errorRefused'],
    [ConnectionError.serverUnreachable('down'), 'voice.errorUnreachable'],
    [new NoiseSuppressionError(new Error('the audio engine did not start')), 'voice.errorNoiseSuppression'],
    [new Error('odd'), 'voice.errorFailed'],
  ])('%s -> %s', (e, key) => {
    const notice = voiceNoticeFor(e);
    expect(notice.key).toBe(key);
    expect(en).toHaveProperty([key]);
  });
});
