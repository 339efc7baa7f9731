// A light participant for load: a Node client speaking the room signalling protocol (werift for
// WebRTC) that publishes a synthetic 50-packets-per-second audio stream and counts what it receives
// of everybody else, so that many fit on one machine beside the server they load. Only runs inside
// a network namespace of a test or benchmark.
import * as P from '@livekit/protocol';
import { MediaStreamTrack, RtpHeader, RtpPacket } from 'werift';
import WebSocket from 'ws';
import { newPeerConnection, settled } from '../../media/lib/peer.mjs';

// One clock for every process: the participants may be spread over workers.
const clock = () => performance.timeOrigin + performance.now();

/** One participant: publishes a synthetic audio stream and counts what it receives. */
export class Client {
  constructor(url, token, identity) {
    this.url = url;
    this.token = token;
    this.identity = identity;
    this.rejoins = 0;
    this.delays = [];
    this.gaps = 0;
    this.senderGaps = 0;
    this.lost = 0;
    this.received = 0;
    this.open();
  }

  /** Connects signalling and both peer connections afresh. */
  open() {
    const { url, token, identity } = this;
    this.streams = new Map(); // ssrc -> { lastAt, lastSent, lastSeq }
    this.pub = newPeerConnection(['127.0.0.1']);
    this.sub = newPeerConnection(['127.0.0.1']);
    this.ws = new WebSocket(`${url.replace(/^http/, 'ws')}/rtc?access_token=${token}`);
    this.ws.binaryType = 'arraybuffer';
    this.joined = new Promise((ok, fail) => {
      this.ws.once('error', fail);
      this.onJoin = ok;
    });
    // One message at a time, in order, as a browser client handles them: a trickled candidate or a
    // second offer must not overtake the offer before it.
    this.inbox = Promise.resolve();
    const ws = this.ws;
    this.ws.on('message', (d) => {
      if (ws !== this.ws) return;
      const res = P.SignalResponse.fromBinary(new Uint8Array(d));
      this.inbox = this.inbox.then(() => ws === this.ws && this.onMessage(res)).catch((e) => console.error(`${identity}: ${e.message}`));
    });
    // The server drops a participant whose signalling stays silent past its ping timeout.
    clearInterval(this.pinger);
    this.pinger = setInterval(() => this.send('ping', BigInt(Date.now())), 5000);
    for (const [pc, target] of [[this.pub, P.SignalTarget.PUBLISHER], [this.sub, P.SignalTarget.SUBSCRIBER]]) {
      // A connection of its own that fails is never checked again either: join again.
      pc.connectionStateChange.subscribe((state) => {
        if (state === 'failed' && !this.closed && (pc === this.pub || pc === this.sub)) {
          this.rejoin().catch((e) => console.error(`${this.identity}: joining again failed: ${e.message}`));
        }
      });
      pc.onIceCandidate.subscribe((c) => {
        if (c && (pc === this.pub || pc === this.sub)) this.send('trickle', new P.TrickleRequest({ candidateInit: JSON.stringify(c.toJSON()), target }));
      });
    }
    // A renegotiation announces the tracks already received again: count each once.
    const counted = new WeakSet();
    this.sub.ontrack = ({ track }) =>
      !counted.has(track) &&
      counted.add(track) &&
      track.onReceiveRtp.subscribe((rtp) => {
        const now = clock();
        this.received += 1;
        const sent = rtp.payload.length >= 8 ? rtp.payload.readDoubleLE(0) : NaN;
        if (!Number.isNaN(sent)) this.delays.push(now - sent);
        const s = this.streams.get(rtp.header.ssrc);
        if (s) {
          if (now - s.lastAt > 100) {
            this.gaps += 1;
            // The sender wrote the two packets that far apart itself: its timer ran late, and no
            // server could have closed that gap.
            if (sent - s.lastSent > 100) this.senderGaps += 1;
          }
          const step = (rtp.header.sequenceNumber - s.lastSeq + 65536) % 65536;
          if (step > 1 && step < 1000) this.lost += step - 1;
        }
        this.streams.set(rtp.header.ssrc, { lastAt: now, lastSent: sent, lastSeq: rtp.header.sequenceNumber });
      });
  }

  /**
   * How many of the others' streams carry packets now (one arrived within the last second). A
   * participant that joined again is heard on a stream of its own; the old one stays counted
   * in `streams` but falls silent.
   */
  heard(withinMs = 1000) {
    const now = clock();
    let n = 0;
    for (const s of this.streams.values()) if (now - s.lastAt < withinMs) n += 1;
    return n;
  }

  send(kase, value) {
    if (this.ws.readyState === 1) this.ws.send(new P.SignalRequest({ message: { case: kase, value } }).toBinary());
  }

  async onMessage(res) {
    const { case: kase, value } = res.message;
    if (this.closed) return;
    if (kase === 'join') this.onJoin();
    else if (kase === 'leave' && value.action === P.LeaveRequest_Action.RECONNECT) {
      // As an SDK client does when the server lost its state: everything again, from the join.
      // Not awaited: the new connection's messages go through a new inbox.
      this.rejoin().catch((e) => console.error(`${this.identity}: joining again failed: ${e.message}`));
    }
    else if (kase === 'answer') await this.pub.setRemoteDescription({ type: 'answer', sdp: value.sdp });
    else if (kase === 'offer') {
      // As on the server: answering while the first connection is still being set up would start
      // ICE and DTLS a second time.
      if (this.sub.connectionState !== 'new') await settled(this.sub);
      await this.sub.setRemoteDescription({ type: 'offer', sdp: value.sdp });
      await this.sub.setLocalDescription(await this.sub.createAnswer());
      this.send('answer', new P.SessionDescription({ type: 'answer', sdp: this.sub.localDescription.sdp, id: value.id }));
    } else if (kase === 'trickle') {
      const c = JSON.parse(value.candidateInit);
      // Not awaited: adding a candidate can wait on connectivity checks, and the messages after it
      // must not wait with it (the connection buffers candidates that come before its description).
      if (c.candidate) (value.target === P.SignalTarget.PUBLISHER ? this.pub : this.sub).addIceCandidate(c).catch(() => {});
    } else if (kase === 'trackPublished') this.onPublished?.();
  }

  async rejoin() {
    if (this.rejoining) return;
    this.rejoining = true;
    try {
      await this.joinAgain();
    } finally {
      this.rejoining = false;
    }
  }

  async joinAgain() {
    this.rejoins += 1;
    clearInterval(this.timer);
    const old = [this.ws, this.pub, this.sub];
    this.open();
    old[0].close();
    await Promise.all([old[1].close(), old[2].close()]).catch(() => {});
    await this.publish();
  }

  async publish() {
    clearInterval(this.timer);
    await this.joined;
    this.track = new MediaStreamTrack({ kind: 'audio' });
    const tr = this.pub.addTransceiver(this.track, { direction: 'sendonly' });
    tr.sender.streamIds = ['bench'];
    const published = new Promise((ok) => (this.onPublished = ok));
    this.send(
      'addTrack',
      new P.AddTrackRequest({ cid: this.track.id, name: 'mic', type: P.TrackType.AUDIO, source: P.TrackSource.MICROPHONE }),
    );
    await published;
    await this.pub.setLocalDescription(await this.pub.createOffer());
    this.send('offer', new P.SessionDescription({ type: 'offer', sdp: this.pub.localDescription.sdp, id: 1 }));
    this.seq = Math.floor(Math.random() * 60000);
    this.ts = 0;
    this.timer = setInterval(() => this.speak(), 20);
  }

  speak() {
    const payload = Buffer.alloc(80);
    payload.writeDoubleLE(clock(), 0);
    this.seq = (this.seq + 1) % 65536;
    this.ts = (this.ts + 960) >>> 0;
    this.track.writeRtp(
      new RtpPacket(new RtpHeader({ payloadType: 111, sequenceNumber: this.seq, timestamp: this.ts, marker: false }), payload),
    );
  }

  reset() {
    this.delays = [];
    this.gaps = 0;
    this.senderGaps = 0;
    this.lost = 0;
    this.received = 0;
  }

  async close() {
    this.closed = true;
    clearInterval(this.timer);
    clearInterval(this.pinger);
    this.send('leave', new P.LeaveRequest({}));
    this.ws.close();
    await this.pub.close();
    await this.sub.close();
  }
}

