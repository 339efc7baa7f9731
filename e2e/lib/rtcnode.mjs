// A participant on the native-core SDK that bots and native clients use: it joins a room, can
// publish a steady tone, and measures what it hears of others. Only runs inside a test's network
// namespace (it opens real WebRTC connections).
import {
  AudioFrame,
  AudioSource,
  AudioStream,
  LocalAudioTrack,
  Room,
  RoomEvent,
  TrackKind,
  TrackPublishOptions,
  TrackSource,
  dispose,
} from '@livekit/rtc-node';

const RATE = 48000;
const FRAME = 480; // 10 ms

export async function joinBot(url, token) {
  const room = new Room();
  const heard = { frames: 0, loud: 0 }; // frames received, and frames whose peak is well above silence (about -40 dBFS)
  const events = [];
  room.on(RoomEvent.TrackSubscribed, (track) => {
    if (track.kind !== TrackKind.KIND_AUDIO) return;
    (async () => {
      for await (const frame of new AudioStream(track, RATE, 1)) {
        heard.frames += 1;
        let peak = 0;
        for (const s of frame.data) peak = Math.max(peak, Math.abs(s));
        if (peak > 300) heard.loud += 1;
      }
    })().catch(() => {});
  });
  for (const name of ['participantConnected', 'participantDisconnected', 'trackUnpublished', 'disconnected', 'localTrackUnpublished']) {
    room.on(name, (x) => events.push({ name, identity: x?.identity, at: Date.now() }));
  }
  await room.connect(url.replace(/^http/, 'ws'), token, { autoSubscribe: true, dynacast: false });
  let tone = null;
  return {
    room,
    heard,
    events,
    /** Publishes a 440 Hz tone as the microphone; frames go out every 10 ms until `stop`. */
    async publishTone() {
      const source = new AudioSource(RATE, 1);
      const track = LocalAudioTrack.createAudioTrack('tone', source);
      const publication = await room.localParticipant.publishTrack(
        track,
        new TrackPublishOptions({ source: TrackSource.SOURCE_MICROPHONE }),
      );
      let n = 0;
      let running = true;
      const loop = (async () => {
        while (running) {
          const data = new Int16Array(FRAME);
          for (let i = 0; i < FRAME; i++, n++) data[i] = Math.round(Math.sin((2 * Math.PI * 440 * n) / RATE) * 16000);
          await source.captureFrame(new AudioFrame(data, RATE, 1, FRAME));
        }
      })().catch(() => {});
      tone = {
        publication,
        async stop() {
          running = false;
          await loop;
          await source.close().catch(() => {});
        },
      };
      return publication;
    },
    async leave() {
      await tone?.stop();
      await room.disconnect().catch(() => {});
    },
  };
}

/** Ends the SDK's native side; without it the process never exits. */
export async function disposeBots() {
  await dispose();
}
