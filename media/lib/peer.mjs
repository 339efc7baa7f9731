// WebRTC side of the development media server: the peer connections one participant holds (one it
// publishes on, one it is sent the others' tracks on) and the RTP forwarding between them.
import {
  DtlsClient,
  MediaStreamTrack,
  RTCPeerConnection,
  RTCRtpCodecParameters,
  RTCRtpHeaderExtensionParameters,
} from 'werift';

export const AUDIO_LEVEL_URI = 'urn:ietf:params:rtp-hdrext:ssrc-audio-level';

const CODECS = {
  audio: [
    new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, parameters: 'minptime=10;useinbandfec=1' }),
  ],
  video: [
    new RTCRtpCodecParameters({
      mimeType: 'video/VP8',
      clockRate: 90000,
      rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }],
    }),
    new RTCRtpCodecParameters({
      mimeType: 'video/H264',
      clockRate: 90000,
      parameters: 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f',
      rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }],
    }),
  ],
};

// The WebRTC library's DTLS client fails its handshake when a second HelloVerifyRequest arrives
// (it starts its third flight again and throws). A second one is an answer to the client's own
// retransmitted ClientHello, sent after half a second without a reply: a process that stands
// still that long (a burst of joins on a busy machine) loses the connection, and its participant
// has to join again, which adds to the burst. The flight it answers is already out and
// retransmits on its own timer, so the duplicate is dropped, as the library already does for
// a repeated flight of any later kind.
const HELLO_VERIFY_REQUEST = 3;
const assembleHandshakes = DtlsClient.prototype.handleFragmentHandshake;
DtlsClient.prototype.handleFragmentHandshake = function handleFragmentHandshake(messages) {
  const handshakes = assembleHandshakes.call(this, messages);
  return this.dtls.flight >= 3 ? handshakes.filter((h) => h.msg_type !== HELLO_VERIFY_REQUEST) : handshakes;
};

export function newPeerConnection(hostAddresses) {
  return new RTCPeerConnection({
    codecs: CODECS,
    headerExtensions: { audio: [new RTCRtpHeaderExtensionParameters({ id: 1, uri: AUDIO_LEVEL_URI })] },
    iceUseIpv6: false,
    iceAdditionalHostAddresses: hostAddresses,
    // Everything on one transport: one ICE check and one DTLS handshake per connection however
    // many tracks it carries (the library's default gives every m-section its own when it offers).
    bundlePolicy: 'max-bundle',
    // Host candidates only: the library's default asks a public STUN server, which a development
    // server has no use for and a machine without a route to it waits on.
    iceServers: [],
  });
}

/** Resolves once a peer connection is connected or has given up (failed, closed). */
export function settled(pc) {
  const done = (state) => state !== 'new' && state !== 'connecting';
  if (done(pc.connectionState)) return Promise.resolve();
  return new Promise((ok) => {
    const { unSubscribe } = pc.connectionStateChange.subscribe(
      (state) => {
        if (!done(state)) return;
        unSubscribe();
        ok();
      },
      () => ok(),
    );
  });
}

/**
 * Whether a description can set up a transport at all: ICE credentials and a DTLS fingerprint.
 * The WebRTC library takes one without them and then fails the connection, which this server
 * answers by asking the participant to join again; a description it cannot use is dropped
 * instead, like any other signal message it cannot read.
 */
export function describesTransport(sdp) {
  return /\na=ice-ufrag:\S/.test(sdp) && /\na=ice-pwd:\S/.test(sdp) && /\na=fingerprint:\S+ \S/.test(sdp);
}

/** Reads the m-sections of an offer: which msid track ids are still being sent. */
export function sendingTrackIds(sdp) {
  const ids = new Set();
  for (const section of sdp.split(/\r?\nm=/).slice(1)) {
    const port = Number(section.split(' ')[1]);
    if (port === 0) continue;
    if (/\r?\na=(inactive|recvonly)/.test(section)) continue;
    const msid = /\r?\na=msid:\S+ (\S+)/.exec(section);
    if (msid) ids.add(msid[1]);
  }
  return ids;
}

/**
 * Lets go of the transceivers whose m-lines an offer gave to new ones. A browser reuses the m-line of
 * a transceiver it stopped (an unpublished track) for the next track it adds, under a new MID. The
 * WebRTC library then holds two transceivers for that m-line, and applying its answer hands the new
 * MID to the first of them, the stopped one: from the next offer on, the new track's section is
 * applied to the old transceiver, its receiver takes the new track's packets, and the track being
 * forwarded never gets any. A transceiver whose MID the offer no longer has owns no m-line.
 */
export function releaseRecycledLines(pc, offerSdp) {
  const offered = new Set();
  for (const m of offerSdp.split(/\r?\n(?=m=)/).slice(1)) {
    const mid = /\r?\na=mid:(\S+)/.exec(m)?.[1];
    if (mid !== undefined) offered.add(mid);
  }
  for (const t of pc.getTransceivers()) if (t.mid != null && !offered.has(t.mid)) t.mLineIndex = undefined;
}

/**
 * Makes an answer agree with its offer on what is bundled and what is rejected. The WebRTC library
 * answers every m-section as accepted and bundled, also one the offer rejected (port 0: a
 * transceiver the client stopped when it unpublished a track) and so left out of its BUNDLE group;
 * a browser refuses such an answer ("a BUNDLE group in answer contains a MID that was not in the
 * offered group") and drops the connection. Rejected stays rejected; the group keeps only offered MIDs.
 */
export function fitAnswerToOffer(offer, answer) {
  const sections = (sdp) => sdp.split(/\r?\n(?=m=)/);
  const [offerHead, ...offerMedia] = sections(offer);
  const group = /(?:^|\r?\n)a=group:BUNDLE ([^\r\n]*)/.exec(offerHead);
  const bundled = new Set(group ? group[1].split(' ').filter(Boolean) : []);
  const rejected = new Set();
  for (const m of offerMedia) {
    const mid = /\r?\na=mid:(\S+)/.exec(m)?.[1];
    if (mid !== undefined && Number(m.split(' ')[1]) === 0) rejected.add(mid);
  }
  const eol = answer.includes('\r\n') ? '\r\n' : '\n';
  const [head, ...media] = sections(answer);
  const fixedMedia = media.map((m) => {
    const mid = /\r?\na=mid:(\S+)/.exec(m)?.[1];
    return mid !== undefined && rejected.has(mid) ? m.replace(/^(m=\S+) \d+/, '$1 0') : m;
  });
  // A section answered with port 0 is rejected too, and a rejected section is in no group.
  for (const m of fixedMedia) {
    const mid = /\r?\na=mid:(\S+)/.exec(m)?.[1];
    if (mid !== undefined && Number(m.split(' ')[1]) === 0) rejected.add(mid);
  }
  const fixedHead = head.replace(/(^|\r?\n)a=group:BUNDLE ([^\r\n]*)/, (_all, lead, mids) => {
    const keep = mids.split(' ').filter((mid) => mid && bundled.has(mid) && !rejected.has(mid));
    return keep.length > 0 ? `${lead}a=group:BUNDLE ${keep.join(' ')}` : '';
  });
  return [fixedHead, ...fixedMedia].join(eol);
}

/**
 * One published track: the packets that arrive from its publisher are copied to one local track
 * per subscriber. Sequence numbers and timestamps pass unchanged (each sender rewrites SSRC and
 * payload type for its own connection), so receivers see the publisher's own timing and losses.
 */
export class Forwarder {
  constructor(kind, onLevel, onStats) {
    this.kind = kind;
    this.outputs = new Map(); // subscriber sid -> { track, sender }
    this.remote = null;
    this.receiver = null;
    this.onLevel = onLevel;
    this.onStats = onStats;
    this.lastKeyframeAsk = 0;
  }

  attach(remote, receiver) {
    this.remote = remote;
    this.receiver = receiver;
    remote.onReceiveRtp.subscribe((rtp, ext) => {
      if (this.detached) return;
      const started = process.hrtime.bigint();
      if (this.kind === 'audio') {
        const lvl = ext?.[AUDIO_LEVEL_URI];
        if (lvl && typeof lvl.level === 'number') this.onLevel(lvl.level);
      }
      // Extension ids are the publisher's negotiation, not the subscriber's.
      rtp.header.extensions = [];
      for (const out of this.outputs.values()) out.track.writeRtp(rtp.clone());
      this.onStats(this.outputs.size, Number(process.hrtime.bigint() - started) / 1e6);
    });
    if (this.kind === 'video') this.askKeyframe();
  }

  /** The track was taken from its publisher: whatever still arrives on it is dropped. */
  detach() {
    this.detached = true;
    this.outputs.clear();
  }

  /** A new viewer (or a viewer that lost the picture) needs a keyframe from the publisher. */
  askKeyframe() {
    if (!this.receiver || !this.remote?.ssrc) return;
    const now = Date.now();
    if (now - this.lastKeyframeAsk < 300) return;
    this.lastKeyframeAsk = now;
    this.receiver.sendRtcpPLI(this.remote.ssrc).catch?.(() => {});
  }

  addOutput(subscriberSid, pc, streamId) {
    const track = new MediaStreamTrack({ kind: this.kind });
    const transceiver = pc.addTransceiver(track, { direction: 'sendonly' });
    transceiver.sender.streamIds = [streamId];
    if (this.kind === 'video') {
      transceiver.sender.onPictureLossIndication.subscribe(() => this.askKeyframe());
      // The first picture after the subscriber connects must start with a keyframe.
      for (const delay of [500, 1500, 3000]) setTimeout(() => this.askKeyframe(), delay).unref?.();
    }
    this.outputs.set(subscriberSid, { track, transceiver });
    return transceiver;
  }

  removeOutput(subscriberSid) {
    const out = this.outputs.get(subscriberSid);
    this.outputs.delete(subscriberSid);
    return out?.transceiver ?? null;
  }
}

/**
 * The answer the publisher connection gives, as the client is sent it. The WebRTC library marks
 * an offered section it has nothing to send on (a client that sets up receive-only transceivers
 * on its publishing connection ahead of time) with port 0, which rejects it; when that section
 * carries the bundle, the client can no longer bring the connection up. Such a section is kept,
 * inactive, instead.
 */
export function keepInactiveSections(offerSdp, answerSdp) {
  const offered = offerSdp.split(/\r?\n(?=m=)/).slice(1);
  const parts = answerSdp.split(/\r\n(?=m=)/);
  for (let i = 1; i < parts.length; i++) {
    const offer = offered[i - 1];
    // Only receive-only sections: one the client stopped sending on is rejected, as before, so
    // that it never carries a later track under its old identity.
    if (!offer || /^m=\w+ 0 /.test(offer) || !/\r?\na=recvonly/.test(offer)) continue;
    if (!/^m=\w+ 0 /.test(parts[i]) || !/\r\na=inactive/.test(parts[i])) continue;
    parts[i] = parts[i].replace(/^m=(\w+) 0 /, 'm=$1 9 ');
  }
  return parts.join('\r\n');
}
