// @vitest-environment jsdom
// The session's own rules against a stand-in room; the real media path is covered end to end.
import { EventEmitter } from 'node:events';
import { ConnectionState, RoomEvent, type Room } from 'livekit-client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { localStore, type VoiceSnapshot } from '../core';
import { SCREEN_PICKER_TIMEOUT_MS, VoiceSession } from './session';

class FakeLocal {
  identity = 'me';
  name = '';
  metadata = '';
  isMicrophoneEnabled = false;
  isCameraEnabled = false;
  published: unknown[] = [];
  async setMicrophoneEnabled(on: boolean) {
    this.isMicrophoneEnabled = on;
  }
  async setCameraEnabled(on: boolean) {
    this.isCameraEnabled = on;
  }
  async publishTrack(t: unknown) {
    this.published.push(t);
  }
  async unpublishTrack(t: unknown) {
    this.published = this.published.filter((x) => x !== t);
  }
}

class FakeRoom extends EventEmitter {
  state = ConnectionState.Disconnected;
  localParticipant = new FakeLocal();
  remoteParticipants = new Map();
  refuse = false;
  async connect() {
    if (this.refuse) throw new Error('could not establish signal connection');
    this.state = ConnectionState.Connected;
  }
  async disconnect() {
    this.state = ConnectionState.Disconnected;
    this.emit(RoomEvent.Disconnected);
  }
  getParticipantByIdentity() {
    return undefined;
  }
  async switchActiveDevice() {
    return true;
  }
}

let rooms: FakeRoom[];
let refuseNext = false;
function session() {
  const s = new VoiceSession({
    label: 'test',
    signalPath: async () => true,
    makeRoom: () => {
      const r = new FakeRoom();
      r.refuse = refuseNext;
      rooms.push(r);
      return r as unknown as Room;
    },
  });
  const seen: VoiceSnapshot[] = [];
  s.onUpdate = (snap) => seen.push(snap);
  return { s, seen };
}

beforeEach(() => {
  rooms = [];
  localStore.remove('tmh_aud_master');
  localStore.remove('tmh_uservol');
  localStore.remove('tmh_screenvol');
});
afterEach(() => vi.useRealTimers());

describe('stored volumes', () => {
  it.each([
    ['150', 100],
    ['-5', 0],
    ['42', 42],
    ['abc', 100],
    ['', 100],
  ])('tmh_aud_master %j starts the master at %i', (raw, want) => {
    localStore.set('tmh_aud_master', raw);
    expect(session().s.masterVolume()).toBe(want);
  });

  it('reads per-user volumes, ignores an unreadable map, and writes the whole map back', () => {
    localStore.set('tmh_uservol', '{"ann":50,"bob":"x"}');
    const { s } = session();
    expect(s.userVolume('ann')).toBe(50);
    expect(s.userVolume('bob')).toBe(100);
    s.setUserVolume('cid', 33.4);
    expect(JSON.parse(localStore.get('tmh_uservol')!)).toEqual({ ann: 50, cid: 33 });
    localStore.set('tmh_uservol', '{broken');
    expect(session().s.userVolume('ann')).toBe(100);
  });

  it('keeps voices and shared screens up to twice as loud, each in its own map', () => {
    localStore.set('tmh_uservol', '{"ann":150,"bob":250,"cid":-3}');
    localStore.set('tmh_screenvol', '{"ann":40}');
    const { s } = session();
    expect([s.userVolume('ann'), s.userVolume('bob'), s.userVolume('cid')]).toEqual([150, 200, 0]);
    expect([s.screenVolume('ann'), s.screenVolume('bob')]).toEqual([40, 100]);
    s.setScreenVolume('bob', 180.2);
    s.setUserVolume('dee', 999);
    expect(JSON.parse(localStore.get('tmh_screenvol')!)).toEqual({ ann: 40, bob: 180 });
    expect(JSON.parse(localStore.get('tmh_uservol')!)).toEqual({ ann: 150, bob: 200, cid: 0, dee: 200 });
    const again = session().s;
    expect([again.userVolume('dee'), again.screenVolume('bob')]).toEqual([200, 180]);
  });

  it('starts with noise suppression on and remembers turning it off', async () => {
    localStore.remove('tmh_aud_noise_off');
    const { s } = session();
    expect(s.noiseSuppression()).toBe(true);
    await s.setNoiseSuppression(false);
    expect(session().s.noiseSuppression()).toBe(false);
    await s.setNoiseSuppression(true);
    expect(localStore.get('tmh_aud_noise_off')).toBeNull();
    expect(session().s.noiseSuppression()).toBe(true);
  });
});

describe('connecting', () => {
  it('is connecting at once, then connected with the microphone open', async () => {
    const { s, seen } = session();
    await s.connect('ws://x', 'token', 'ch1');
    expect(seen[1]).toMatchObject({ connecting: true, roomId: 'ch1', connected: false });
    expect(seen.at(-1)).toMatchObject({ connecting: false, connected: true, micOn: true, roomId: 'ch1' });
  });

  it('a refused connection leaves the session idle and reaches the caller', async () => {
    const { s, seen } = session();
    refuseNext = true;
    await expect(s.connect('ws://x', 'token', 'ch1')).rejects.toThrow(/signal connection/);
    refuseNext = false;
    expect(seen.at(-1)).toMatchObject({ connecting: false, connected: false, roomId: null });
    expect(s.room).toBeNull();
  });

  it('a stale room disconnecting does not clear the newer one', async () => {
    const { s } = session();
    await s.connect('ws://x', 't', 'a');
    const old = rooms[0];
    await s.connect('ws://x', 't', 'b');
    old.emit(RoomEvent.Disconnected);
    expect(s.room).toBe('b');
  });
});

describe('microphone, deafening and listen-only', () => {
  it('deafening closes the microphone and undeafening leaves it closed', async () => {
    const { s, seen } = session();
    await s.connect('ws://x', 't', 'a');
    await s.toggleDeafen();
    expect(seen.at(-1)).toMatchObject({ deafened: true, micOn: false });
    await s.toggleDeafen();
    expect(seen.at(-1)).toMatchObject({ deafened: false, micOn: false });
  });

  it('a listen-only session ignores microphone, camera and screen', async () => {
    const { s, seen } = session();
    await s.connect('ws://x', 't', 'a', false);
    const before = seen.length;
    await s.setMic(true);
    await s.setCamera(true);
    await s.setScreenShare(true);
    expect(seen.length).toBe(before);
    expect(seen.at(-1)).toMatchObject({ listenOnly: true, micOn: false, camOn: false, screenOn: false });
  });

  it.each([
    // wishes in order (each awaited), the microphone after the last one
    ['open while open, then close (a push-to-talk press with the microphone already open)', [true, false], false],
    ['close while closed, then open', [false, true], true],
    ['the same wish twice, then the other', [true, true, false], false],
    ['back and forth', [false, true, false, true], true],
  ])('%s', async (_label, wishes, want) => {
    const { s, seen } = session();
    await s.connect('ws://x', 't', 'a');
    for (const on of wishes) await s.setMic(on);
    expect(seen.at(-1)).toMatchObject({ micOn: want });
  });

  it('wishes made while the microphone is still changing: the last one wins', async () => {
    const { s, seen } = session();
    await s.connect('ws://x', 't', 'a');
    await Promise.all([s.setMic(false), s.setMic(true), s.setMic(false)]);
    expect(seen.at(-1)).toMatchObject({ micOn: false });
    await s.setMic(true);
    expect(seen.at(-1)).toMatchObject({ micOn: true });
  });

  it('setMic without a room sends no snapshot', async () => {
    const { s, seen } = session();
    await s.setMic(true);
    expect(seen).toEqual([]);
  });
});

describe('screen sharing', () => {
  it('a picker left open times out and publishes nothing', async () => {
    vi.useFakeTimers();
    const { s } = session();
    await s.connect('ws://x', 't', 'a');
    Object.defineProperty(navigator, 'mediaDevices', {
      configurable: true,
      value: { getDisplayMedia: () => new Promise(() => {}) },
    });
    const p = s.setScreenShare(true);
    const check = expect(p).rejects.toThrow('TimedOut: the screen picker never appeared');
    await vi.advanceTimersByTimeAsync(SCREEN_PICKER_TIMEOUT_MS);
    await check;
    expect(rooms[0].localParticipant.published).toEqual([]);
    expect(s.snapshot().screenOn).toBe(false);
  });

  it('a share stopped while its sound is still being published takes the sound back too', async () => {
    const { s } = session();
    await s.connect('ws://x', 't', 'a');
    const local = rooms[0].localParticipant;
    const track = (kind: string) => ({ kind, stop: vi.fn(), addEventListener: vi.fn() });
    const video = track('video');
    const audio = track('audio');
    Object.defineProperty(navigator, 'mediaDevices', {
      configurable: true,
      value: {
        getDisplayMedia: async () => ({ getVideoTracks: () => [video], getAudioTracks: () => [audio], getTracks: () => [audio, video] }),
      },
    });
    // The sound's publication completes only when the test says so.
    let soundPublished!: () => void;
    const publishTrack = local.publishTrack.bind(local);
    local.publishTrack = async (t: unknown) => {
      if (t === audio) await new Promise<void>((ok) => (soundPublished = ok));
      return publishTrack(t);
    };
    const sharing = s.setScreenShare(true);
    await vi.waitFor(() => expect(local.published).toEqual([video]));
    const stopping = s.setScreenShare(false);
    soundPublished();
    await Promise.all([sharing, stopping]);
    expect(local.published).toEqual([]);
    expect([video.stop, audio.stop].map((f) => f.mock.calls.length)).toEqual([1, 1]);
    expect(s.snapshot().screenOn).toBe(false);
  });

  it('without display capture it says so', async () => {
    const { s } = session();
    await s.connect('ws://x', 't', 'a');
    Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: {} });
    await expect(s.setScreenShare(true)).rejects.toThrow('getDisplayMedia is unavailable in this webview');
  });
});

describe('the server ending or narrowing a session', () => {
  it('reports a room whose connection ended without the user leaving, and not one the user left', async () => {
    const { s } = session();
    const dropped: string[] = [];
    s.onDropped = (room) => dropped.push(room);
    await s.connect('ws://media', 'token', 'hall');
    rooms[0].emit(RoomEvent.Disconnected);
    expect(dropped).toEqual(['hall']);
    expect(s.room).toBeNull();
    await s.connect('ws://media', 'token', 'cellar');
    await s.disconnect();
    expect(dropped).toEqual(['hall']);
  });

  it('follows the right to speak as the server changes it', async () => {
    const { s, seen } = session();
    await s.connect('ws://media', 'token', 'hall');
    const local = rooms[0].localParticipant as FakeLocal & { permissions?: { canPublish: boolean } };
    local.permissions = { canPublish: false };
    rooms[0].emit(RoomEvent.ParticipantPermissionsChanged, undefined, local);
    expect(seen.at(-1)?.listenOnly).toBe(true);
    local.permissions = { canPublish: true };
    rooms[0].emit(RoomEvent.ParticipantPermissionsChanged, undefined, local);
    expect(seen.at(-1)?.listenOnly).toBe(false);
  });
});
