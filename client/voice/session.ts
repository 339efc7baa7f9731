// One media room at a time: the microphone (through the noise suppressor when it is on), camera and
// screen published into it, every remote voice and shared screen's sound played with the master,
// per-user and ducking volumes, and a snapshot after each change.
import type {
  LocalAudioTrack,
  LocalTrackPublication,
  Participant,
  RemoteParticipant,
  RemoteTrack,
  RemoteTrackPublication,
  Room,
  VideoTrack,
} from 'livekit-client';
import { IDLE_VOICE_SNAPSHOT, localStore, type VoicePeer, type VoiceSnapshot } from '../core';
import { clamp01, clampUserVolume, isPriorityMetadata, playbackGain, playbackPlan } from './audio';
import { InputGate } from './gate';
import { NoiseSuppressionError, NoiseSuppressor } from './noise';
import {
  KEY_INPUT,
  KEY_MASTER,
  KEY_OUTPUT,
  readPushToTalk,
  readSensitivity,
  readStoredAudio,
  writeNoiseSuppression,
  writeScreenVolumes,
  writeUserVolumes,
} from './preferences';
import { offersSingleConnection } from './signalPath';

export type VideoSource = 'camera' | 'screen';

export const SCREEN_PICKER_TIMEOUT_MS = 20_000;

// A shared screen's sound is a game or a video, not a voice: the browser's voice processing would
// pump and gate it. Where the platform can give the whole system's sound as well as a tab's, it
// is offered.
const SCREEN_CAPTURE = {
  video: true,
  audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
  systemAudio: 'include',
} as DisplayMediaStreamOptions;

type Livekit = typeof import('livekit-client');
let livekit: Promise<Livekit> | null = null;
/** The media library is large and only needed once the user joins voice: load it then. */
export function loadLivekit(): Promise<Livekit> {
  return (livekit ??= import('livekit-client'));
}

// The media library's enums are strings; comparing with their values keeps it out of the first load.
const CONNECTED = 'connected';
const SOURCE_MICROPHONE = 'microphone';
const SOURCE_CAMERA = 'camera';
const SOURCE_SCREEN = 'screen_share';
const SOURCE_SCREEN_AUDIO = 'screen_share_audio';

const MIC_FAILURES: Record<string, 'denied' | 'missing' | 'busy'> = {
  NotAllowedError: 'denied',
  SecurityError: 'denied',
  PermissionDeniedError: 'denied',
  NotFoundError: 'missing',
  DevicesNotFoundError: 'missing',
  OverconstrainedError: 'missing',
  NotReadableError: 'busy',
  TrackStartError: 'busy',
  AbortError: 'busy',
};

/** The room connected but the microphone could not be opened; the user hears the room. */
export class MicrophoneError extends Error {
  readonly failure: 'denied' | 'missing' | 'busy' | 'other';
  constructor(cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause));
    this.name = 'MicrophoneError';
    const name = cause instanceof Error ? cause.name : '';
    this.failure = MIC_FAILURES[name] ?? 'other';
  }
}

/** A camera that could not be turned on: no camera API here, refused, absent or held by another program. */
export class CameraError extends Error {
  readonly failure: 'denied' | 'missing' | 'busy' | 'other';
  constructor(cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause));
    this.name = 'CameraError';
    const name = cause instanceof Error ? cause.name : '';
    this.failure = cause === 'unavailable' ? 'missing' : MIC_FAILURES[name] ?? 'other';
  }
}

/** The path a track louder than full volume plays through while it is turned up. */
interface Boost {
  source: MediaStreamAudioSourceNode;
  gain: GainNode;
  element: HTMLAudioElement;
}

interface Attached {
  element: HTMLMediaElement;
  identity: string;
  priority: boolean;
  /** a screen share's sound rather than a voice */
  screen: boolean;
  track: RemoteTrack;
  boost?: Boost;
}

function dropBoost(a: Attached): void {
  if (!a.boost) return;
  a.boost.source.disconnect();
  a.boost.gain.disconnect();
  a.boost.element.srcObject = null;
  a.boost.element.remove();
  a.boost = undefined;
}

const vidKey = (identity: string, source: VideoSource) => `${identity}|${source}`;

function videoSource(source: string): VideoSource | null {
  if (source === SOURCE_CAMERA) return 'camera';
  if (source === SOURCE_SCREEN) return 'screen';
  return null;
}

async function route(element: HTMLMediaElement, deviceId: string): Promise<void> {
  // Older engines (the desktop host's among them) may lack output routing.
  const el = element as HTMLMediaElement & { setSinkId?: (id: string) => Promise<void> };
  if (typeof el.setSinkId !== 'function') return;
  try {
    await el.setSinkId(deviceId);
  } catch {
    // The element keeps playing on the device it had.
  }
}

export interface SessionOptions {
  /** marks the playback elements, so a page (and a test) can tell the two sessions apart */
  label: string;
  /** makes the room; tests give their own */
  makeRoom?: (lk: Livekit, singlePeerConnection: boolean) => Room;
  /** whether the media server at a URL offers the single-connection signalling path */
  signalPath?: (url: string) => Promise<boolean>;
}

export class VoiceSession {
  private room_: Room | null = null;
  roomId: string | null = null;
  connecting = false;
  listenOnly = false;
  deafened = false;
  private speaking = new Set<string>();
  private attached: Attached[] = [];
  private vid = new Map<string, VideoTrack>();
  private shareStream: MediaStream | null = null;
  /** Settles once the current share's picture and sound are published (or could not be). */
  private sharePublishing: Promise<void> = Promise.resolve();
  private master: number;
  private userVol: Map<string, number>;
  private screenVol: Map<string, number>;
  private suppress: boolean;
  /** changes of the microphone's processing, one after the other */
  private noiseWork: Promise<void> = Promise.resolve();
  /** the context of the boost paths, made when a track is first turned up past full volume */
  private boostCtx: AudioContext | null = null;
  private inputId: string;
  private outputId: string;
  private duck = 0.25;
  onUpdate: (s: VoiceSnapshot) => void = () => {};
  private micWanted: boolean | null = null;
  private micWork: Promise<void> | null = null;
  /** the media connection of a room ended for good without the user leaving */
  onDropped: (roomId: string) => void = () => {};
  /** failures of operations that nobody awaits (push-to-talk, toggles from keys) */
  onError: (e: Error) => void = () => {};
  private readonly label: string;
  private readonly makeRoom: (lk: Livekit, singlePeerConnection: boolean) => Room;
  private readonly signalPath: (url: string) => Promise<boolean>;
  private lk: Livekit | null = null;
  // Voice activity's input gate over the published microphone (push-to-talk leaves it open).
  private readonly gate = new InputGate(
    () => {
      const room = this.room_;
      const source = this.lk?.Track?.Source?.Microphone;
      const pub = room && source ? room.localParticipant.getTrackPublication?.(source) : undefined;
      return pub?.track?.mediaStreamTrack ?? null;
    },
    () => this.room_?.localParticipant.isMicrophoneEnabled === true,
    () => (readPushToTalk() ? 0 : readSensitivity()),
  );

  constructor(options: SessionOptions) {
    this.label = options.label;
    this.makeRoom =
      options.makeRoom ??
      ((lk, singlePeerConnection) =>
        new lk.Room({
          singlePeerConnection,
          adaptiveStream: false,
          dynacast: false,
          webAudioMix: false,
          // One layer per video track: the room forwards what it gets and never picks layers.
          publishDefaults: { simulcast: false },
        }));
    this.signalPath = options.signalPath ?? ((url) => offersSingleConnection(url));
    const stored = readStoredAudio();
    this.master = stored.master;
    this.userVol = stored.userVol;
    this.screenVol = stored.screenVol;
    this.suppress = stored.noiseSuppression;
    this.inputId = stored.inputId;
    this.outputId = stored.outputId;
  }

  /** The caller's name for the current room (channel id, or the command net's room name). */
  get room(): string | null {
    return this.roomId;
  }

  // ------------------------------------------------------------------ snapshot

  snapshot(): VoiceSnapshot {
    const room = this.room_;
    if (!room) {
      return {
        ...IDLE_VOICE_SNAPSHOT,
        connecting: this.connecting,
        roomId: this.roomId,
        deafened: this.deafened,
        listenOnly: this.listenOnly,
        screenOn: this.shareStream !== null,
      };
    }
    const local = room.localParticipant;
    const peer = (p: Participant, isLocal: boolean): VoicePeer => ({
      identity: p.identity,
      name: p.name || (isLocal ? 'You' : p.identity),
      isLocal,
      speaking: this.speaking.has(p.identity),
      micOn: p.isMicrophoneEnabled,
      camOn: this.showing(p.identity, 'camera'),
      screenOn: this.showing(p.identity, 'screen'),
      screenAudio: !isLocal && this.attached.some((a) => a.screen && a.identity === p.identity),
    });
    return {
      connecting: this.connecting,
      connected: room.state === CONNECTED,
      roomId: this.roomId,
      peers: [peer(local, true), ...[...room.remoteParticipants.values()].map((p) => peer(p, false))],
      micOn: local.isMicrophoneEnabled,
      deafened: this.deafened,
      listenOnly: this.listenOnly,
      camOn: local.isCameraEnabled,
      screenOn: this.shareStream !== null,
    };
  }

  /** A muted camera keeps its track (and its `vid` entry) but shows nothing worth a tile. */
  private showing(identity: string, source: VideoSource): boolean {
    const track = this.vid.get(vidKey(identity, source));
    return track !== undefined && !track.isMuted;
  }

  private emit(): void {
    this.onUpdate(this.snapshot());
  }

  // ------------------------------------------------------------------ connection

  /**
   * Starts what a join to `url` waits for (the media library, the server's signalling path) so that
   * it runs while the caller fetches its token.
   */
  prepare(url: string): void {
    loadLivekit().catch(() => {});
    this.signalPath(url).catch(() => {});
  }

  /**
   * Joins `roomId`. With `publish`, the microphone is published at once: open, or with `micOpen`
   * false published muted, so that no sound leaves before the user opens it (push-to-talk).
   */
  async connect(url: string, token: string, roomId: string, publish = true, micOpen = true): Promise<void> {
    await this.disconnect();
    const [lk, single] = await Promise.all([loadLivekit(), this.signalPath(url)]);
    this.lk = lk;
    const room = this.makeRoom(lk, single);
    this.room_ = room;
    this.roomId = roomId;
    this.connecting = true;
    this.listenOnly = !publish;
    this.emit();
    this.listen(room);
    try {
      await room.connect(url, token);
      if (this.room_ !== room) return;
      if (publish) {
        try {
          if (micOpen) await room.localParticipant.setMicrophoneEnabled(true);
          else await this.publishClosedMic(lk, room);
        } catch (e) {
          throw new MicrophoneError(e);
        }
        if (this.inputId) await room.switchActiveDevice('audioinput', this.inputId).catch(() => {});
        this.gate.start();
      }
    } catch (e) {
      // A refused connection leaves the media library's room disconnected; make sure the session
      // is idle even when the library did not report it (it never connected at all).
      if (!(e instanceof MicrophoneError) && this.room_ === room) {
        room.removeAllListeners();
        await room.disconnect().catch(() => {});
        this.cleanup();
      }
      throw e;
    } finally {
      if (this.room_ === room || this.room_ === null) {
        this.connecting = false;
        this.emit();
      }
    }
  }

  /**
   * Opens the microphone (so a refused one is reported at the join) but publishes its track muted:
   * the room learns of it as closed, and nothing is sent until it is unmuted.
   */
  private async publishClosedMic(lk: Livekit, room: Room): Promise<void> {
    const capture = { ...room.options.audioCaptureDefaults, ...(this.inputId ? { deviceId: this.inputId } : {}) };
    const track = await lk.createLocalAudioTrack(capture);
    if (this.room_ !== room) {
      track.stop();
      return;
    }
    await track.mute();
    await room.localParticipant.publishTrack(track, { source: lk.Track.Source.Microphone });
  }

  async disconnect(): Promise<void> {
    const room = this.room_;
    if (room) {
      room.removeAllListeners();
      await room.disconnect().catch(() => {});
    }
    this.cleanup();
    this.emit();
  }

  private cleanup(): void {
    this.gate.stop();
    for (const a of this.attached) {
      dropBoost(a);
      a.track.detach(a.element);
      a.element.remove();
    }
    this.attached = [];
    if (this.boostCtx) void this.boostCtx.close().catch(() => {});
    this.boostCtx = null;
    if (this.shareStream) for (const t of this.shareStream.getTracks()) t.stop();
    this.shareStream = null;
    this.vid.clear();
    this.speaking.clear();
    this.room_ = null;
    this.roomId = null;
    this.deafened = false;
    this.connecting = false;
    this.listenOnly = false;
  }

  private listen(room: Room): void {
    const { RoomEvent } = this.lk!;
    const emit = () => this.emit();
    room
      .on(RoomEvent.ParticipantConnected, emit)
      .on(RoomEvent.ParticipantDisconnected, emit)
      .on(RoomEvent.TrackMuted, emit)
      .on(RoomEvent.TrackUnmuted, emit)
      .on(RoomEvent.ConnectionStateChanged, emit)
      .on(RoomEvent.LocalTrackPublished, (pub: LocalTrackPublication) => {
        if (pub.source === SOURCE_MICROPHONE) void this.applyNoise(room);
        const source = videoSource(pub.source);
        if (source && pub.videoTrack) this.vid.set(vidKey(room.localParticipant.identity, source), pub.videoTrack);
        emit();
      })
      .on(RoomEvent.LocalTrackUnpublished, (pub: LocalTrackPublication) => {
        const source = videoSource(pub.source);
        if (source) this.vid.delete(vidKey(room.localParticipant.identity, source));
        emit();
      })
      .on(RoomEvent.TrackSubscribed, (track: RemoteTrack, pub: RemoteTrackPublication, p: RemoteParticipant) => {
        if (track.kind === 'audio') {
          const element = track.attach();
          element.dataset.voiceSession = this.label;
          element.dataset.voiceIdentity = p.identity;
          element.dataset.voiceSource = pub.source;
          element.hidden = true;
          document.body.appendChild(element);
          const screen = pub.source === SOURCE_SCREEN_AUDIO;
          this.attached.push({ element, identity: p.identity, priority: isPriorityMetadata(p.metadata), screen, track });
          if (this.outputId) void route(element, this.outputId);
          this.applyAudio();
        } else {
          const source = videoSource(pub.source);
          if (source) this.vid.set(vidKey(p.identity, source), track as VideoTrack);
        }
        emit();
      })
      .on(RoomEvent.TrackUnsubscribed, (track: RemoteTrack, pub: RemoteTrackPublication, p: RemoteParticipant) => {
        if (track.kind === 'audio') {
          this.attached = this.attached.filter((a) => {
            if (a.track !== track) return true;
            dropBoost(a);
            track.detach(a.element);
            a.element.remove();
            return false;
          });
          for (const el of track.detach()) el.remove();
        } else {
          const source = videoSource(pub.source);
          if (source && this.vid.get(vidKey(p.identity, source)) === track) this.vid.delete(vidKey(p.identity, source));
          track.detach();
        }
        emit();
      })
      .on(RoomEvent.ActiveSpeakersChanged, (speakers: Participant[]) => {
        this.speaking = new Set(speakers.map((s) => s.identity));
        this.applyAudio();
        emit();
      })
      .on(RoomEvent.ParticipantPermissionsChanged, (_prev: unknown, p: Participant) => {
        // The server can take (or give back) the right to speak while the user is in the room.
        if (p !== room.localParticipant || !p.permissions) return;
        this.listenOnly = !p.permissions.canPublish;
        emit();
      })
      .on(RoomEvent.ParticipantMetadataChanged, (_prev: string | undefined, p: Participant) => {
        const priority = isPriorityMetadata(p.metadata);
        for (const a of this.attached) if (a.identity === p.identity) a.priority = priority;
        this.applyAudio();
        emit();
      })
      .on(RoomEvent.Disconnected, () => {
        if (this.room_ !== room) return;
        const roomId = this.roomId;
        this.cleanup();
        emit();
        // Not a leave the user asked for (that one stops listening first): the media server
        // dropped us, removed us, or the connection could not be resumed.
        if (roomId) this.onDropped(roomId);
      });
  }

  // ------------------------------------------------------------------ playback

  private applyAudio(): void {
    const room = this.room_;
    let priorityTalking = false;
    if (room) {
      for (const identity of this.speaking) {
        const p = identity === room.localParticipant.identity ? room.localParticipant : room.getParticipantByIdentity(identity);
        if (p && isPriorityMetadata(p.metadata)) priorityTalking = true;
      }
    }
    const mix = { master: this.master, userVol: this.userVol, screenVol: this.screenVol, duck: this.duck, priorityTalking };
    for (const a of this.attached) {
      const gain = playbackGain(mix, a);
      const plan = playbackPlan(gain);
      a.element.dataset.voiceGain = String(Math.round(gain * 1000) / 1000);
      a.element.volume = plan.volume;
      const boost = plan.boost === null ? null : this.boosted(a);
      if (boost) {
        boost.gain.gain.value = gain;
        boost.element.muted = this.deafened;
        // The element still receives the track (the engine only decodes what is attached) but is
        // heard through the boost.
        a.element.muted = true;
      } else {
        dropBoost(a);
        a.element.muted = this.deafened;
      }
    }
  }

  /** The boost path of a track, made on first use; null where the platform has no audio graph. */
  private boosted(a: Attached): Boost | null {
    if (a.boost) return a.boost;
    const track = a.track.mediaStreamTrack;
    if (typeof AudioContext === 'undefined' || !track) return null;
    try {
      const ctx = (this.boostCtx ??= new AudioContext({ latencyHint: 'interactive' }));
      if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
      const source = ctx.createMediaStreamSource(new MediaStream([track]));
      const gain = ctx.createGain();
      const out = ctx.createMediaStreamDestination();
      source.connect(gain).connect(out);
      const element = document.createElement('audio');
      element.autoplay = true;
      element.hidden = true;
      element.dataset.voiceSession = this.label;
      element.dataset.voiceIdentity = a.identity;
      element.dataset.voiceBoost = a.screen ? SOURCE_SCREEN_AUDIO : SOURCE_MICROPHONE;
      element.srcObject = out.stream;
      document.body.appendChild(element);
      // A context's own output cannot be routed on older engines; an element can.
      if (this.outputId) void route(element, this.outputId);
      a.boost = { source, gain, element };
      return a.boost;
    } catch {
      return null;
    }
  }

  masterVolume(): number {
    return Math.round(this.master * 100);
  }

  setMasterVolume(percent: number): void {
    this.master = clamp01(percent / 100);
    localStore.set(KEY_MASTER, String(Math.round(this.master * 100)));
    this.applyAudio();
  }

  userVolume(identity: string): number {
    const v = this.userVol.get(identity);
    return v === undefined ? 100 : Math.round(v * 100);
  }

  setUserVolume(identity: string, percent: number): void {
    this.userVol.set(identity, clampUserVolume(percent / 100));
    writeUserVolumes(this.userVol);
    this.applyAudio();
  }

  /** The volume of a person's screen-share sound, whole percent (100 when unset). */
  screenVolume(identity: string): number {
    const v = this.screenVol.get(identity);
    return v === undefined ? 100 : Math.round(v * 100);
  }

  setScreenVolume(identity: string, percent: number): void {
    this.screenVol.set(identity, clampUserVolume(percent / 100));
    writeScreenVolumes(this.screenVol);
    this.applyAudio();
  }

  setDuckLevel(percent: number): void {
    this.duck = clamp01(percent / 100);
    this.applyAudio();
  }

  // ------------------------------------------------------------------ microphone and deafening

  /**
   * Never rejects: a microphone that cannot be opened goes to `onError`, the mic stays closed.
   * Calls made while one is under way (a key pressed and released quickly) only change the state
   * wanted; the last one wins, in order.
   */
  async setMic(on: boolean): Promise<void> {
    const room = this.room_;
    if (!room || this.listenOnly) return;
    this.micWanted = on;
    // Cleared in a callback, which always runs after this assignment: a driver with nothing to do
    // finishes before it is stored, and clearing it from inside would leave a finished driver in
    // place that every later wish waits on and nobody carries out.
    this.micWork ??= this.driveMic(room).finally(() => {
      this.micWork = null;
      this.micWanted = null;
      this.emit();
    });
    await this.micWork;
  }

  private async driveMic(room: Room): Promise<void> {
    while (this.room_ === room && this.micWanted !== null && room.localParticipant.isMicrophoneEnabled !== this.micWanted) {
      try {
        await room.localParticipant.setMicrophoneEnabled(this.micWanted);
      } catch (e) {
        this.onError(new MicrophoneError(e));
        break;
      }
    }
  }

  async toggleMic(): Promise<void> {
    const room = this.room_;
    if (!room) return;
    const now = this.micWanted ?? room.localParticipant.isMicrophoneEnabled;
    await this.setMic(!now);
  }

  async setDeafened(on: boolean): Promise<void> {
    this.deafened = on;
    this.applyAudio();
    const room = this.room_;
    if (on && room && !this.listenOnly) await this.setMic(false);
    else this.emit();
  }

  async toggleDeafen(): Promise<void> {
    await this.setDeafened(!this.deafened);
  }

  // ------------------------------------------------------------------ noise suppression

  noiseSuppression(): boolean {
    return this.suppress;
  }

  /**
   * Turns the suppressor on or off; in a room the published microphone's processing is swapped on
   * the track the room already sends, so the call goes on. A suppressor that cannot start goes to
   * `onError` and the microphone is sent as it is.
   */
  async setNoiseSuppression(on: boolean): Promise<void> {
    this.suppress = on;
    writeNoiseSuppression(on);
    if (this.room_) await this.applyNoise(this.room_);
  }

  private applyNoise(room: Room): Promise<void> {
    const step = async () => {
      if (this.room_ !== room) return;
      const pub = room.localParticipant.getTrackPublication(SOURCE_MICROPHONE as never);
      const track = pub?.track as LocalAudioTrack | undefined;
      if (!track || track.kind !== 'audio') return;
      const has = track.getProcessor() instanceof NoiseSuppressor;
      try {
        if (this.suppress && !has) await track.setProcessor(new NoiseSuppressor());
        else if (!this.suppress && has) await track.stopProcessor();
      } catch (e) {
        if (this.room_ === room && this.suppress) this.onError(new NoiseSuppressionError(e));
      }
    };
    this.noiseWork = this.noiseWork.then(step, step);
    return this.noiseWork;
  }

  // ------------------------------------------------------------------ devices

  inputDevice(): string {
    return this.inputId;
  }

  async setInputDevice(id: string): Promise<void> {
    this.inputId = id;
    localStore.set(KEY_INPUT, id);
    if (this.room_) await this.room_.switchActiveDevice('audioinput', id || 'default').catch(() => {});
  }

  outputDevice(): string {
    return this.outputId;
  }

  async setOutputDevice(id: string): Promise<void> {
    this.outputId = id;
    localStore.set(KEY_OUTPUT, id);
    for (const a of [...this.attached]) {
      await route(a.element, id);
      if (a.boost) await route(a.boost.element, id);
    }
  }

  // ------------------------------------------------------------------ screen and camera

  async setScreenShare(on: boolean): Promise<void> {
    if (!on) return this.stopScreenShare();
    const room = this.room_;
    if (!room || this.listenOnly) return;
    const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
    if (!media || typeof media.getDisplayMedia !== 'function') {
      throw new Error('getDisplayMedia is unavailable in this webview');
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stream: MediaStream;
    try {
      stream = await Promise.race([
        media.getDisplayMedia(SCREEN_CAPTURE),
        new Promise<never>((_, fail) => {
          timer = setTimeout(() => fail(new Error('TimedOut: the screen picker never appeared')), SCREEN_PICKER_TIMEOUT_MS);
        }),
      ]);
    } finally {
      clearTimeout(timer);
      this.emit();
    }
    if (this.room_ !== room) {
      for (const t of stream.getTracks()) t.stop();
      return;
    }
    const video = stream.getVideoTracks()[0];
    if (!video) {
      for (const t of stream.getTracks()) t.stop();
      throw new Error('the capture returned no video track');
    }
    this.shareStream = stream;
    const audio = stream.getAudioTracks()[0];
    const publishing = (async () => {
      await room.localParticipant.publishTrack(video, { source: SOURCE_SCREEN as never, name: 'screen' });
      if (audio) {
        await room.localParticipant
          // Quiet stretches of a film or a game are not silence: no discontinuous transmission.
          .publishTrack(audio, { source: SOURCE_SCREEN_AUDIO as never, name: 'screen-audio', dtx: false })
          .catch(() => {});
      }
    })();
    this.sharePublishing = publishing.catch(() => {});
    await publishing;
    video.addEventListener('ended', () => {
      if (this.shareStream === stream) void this.stopScreenShare();
    });
    this.emit();
  }

  async stopScreenShare(): Promise<void> {
    const stream = this.shareStream;
    this.shareStream = null;
    const room = this.room_;
    if (stream && room) {
      // The picture shows on the other side before the sound is published: a share stopped then
      // must wait for it, or the sound's publication is not there yet to be taken back, and it
      // stays published, silent, with every later share adding another beside it.
      await this.sharePublishing;
      for (const t of stream.getTracks()) {
        await room.localParticipant.unpublishTrack(t).catch(() => {});
        t.stop();
      }
    }
    this.emit();
  }

  async toggleScreenShare(): Promise<void> {
    await (this.shareStream ? this.stopScreenShare() : this.setScreenShare(true));
  }

  async setCamera(on: boolean): Promise<void> {
    const room = this.room_;
    if (!room || this.listenOnly) return;
    try {
      if (on && (typeof navigator === 'undefined' || typeof navigator.mediaDevices?.getUserMedia !== 'function')) {
        throw new CameraError('unavailable');
      }
      try {
        await room.localParticipant.setCameraEnabled(on);
      } catch (e) {
        await room.localParticipant.setCameraEnabled(false).catch(() => {});
        throw new CameraError(e);
      }
    } finally {
      this.emit();
    }
  }

  async toggleCamera(): Promise<void> {
    const room = this.room_;
    if (!room) return;
    await this.setCamera(!room.localParticipant.isCameraEnabled);
  }

  attachVideo(identity: string, source: VideoSource, element: HTMLVideoElement): boolean {
    const track = this.vid.get(vidKey(identity, source));
    if (!track) return false;
    track.attach(element);
    return true;
  }

  detachVideo(identity: string, source: VideoSource, element: HTMLVideoElement): void {
    this.vid.get(vidKey(identity, source))?.detach(element);
  }
}
