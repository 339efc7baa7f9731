// A small media server that speaks the room signalling protocol of livekit-client well enough for
// development and tests: token check, one room per name, publish and subscribe of Opus audio and
// VP8/H.264 video (forwarded as they are, never transcoded), active speakers from the audio level
// header extension, and participant metadata from the token. Production uses a real LiveKit server.
import http from 'node:http';
import * as P from '@livekit/protocol';
import { TokenVerifier } from 'livekit-server-sdk';
import { WebSocketServer } from 'ws';
import { Forwarder, describesTransport, fitAnswerToOffer, keepInactiveSections, newPeerConnection, releaseRecycledLines, sendingTrackIds, settled } from './peer.mjs';
import { MAX_METADATA, MAX_NAME, TWIRP_PREFIX, bearer, handleTwirp } from './roomservice.mjs';
import { StallMeter } from './stalls.mjs';

const SERVER_VERSION = '1.9.0';
const PROTOCOL_VERSION = 16;
// Generous: a development machine under load must not drop people for a slow event loop.
const PING_INTERVAL_S = 10;
const PING_TIMEOUT_S = 30;
/** RFC 6464 level (0 loudest .. 127 silence) under which a participant counts as speaking. */
const SPEAKING_LEVEL = 50;
/** How long a participant stays "speaking" after its last loud packet. */
const SPEAKING_HOLD_MS = 600;
const SPEAKER_TICK_MS = 100;
/** Tracks one participant may have published at once (a microphone, a camera, a screen and its sound, with room to spare). */
export const MAX_TRACKS = 8;
/** Candidates kept for a connection whose description has not arrived yet. */
const MAX_EARLY_CANDIDATES = 64;
const MAX_CID = 256;
/** How long a room service revocation is remembered: longer than any room token lives. */
const REVOCATION_MS = 7 * 3600 * 1000;

/** Splits a request target into path and query without ever throwing on what a client wrote. */
export function splitTarget(target) {
  const raw = String(target || '');
  const q = raw.indexOf('?');
  return {
    pathname: q < 0 ? raw : raw.slice(0, q),
    searchParams: new URLSearchParams(q < 0 ? '' : raw.slice(q + 1)),
  };
}

const clip = (s, n) => String(s ?? '').slice(0, n);

let idSeq = 0;
const newId = (prefix) => `${prefix}_${(++idSeq).toString(36)}${Math.random().toString(36).slice(2, 10)}`;

function trackType(kind) {
  return kind === 'video' ? P.TrackType.VIDEO : P.TrackType.AUDIO;
}

function videoMime(req) {
  const codec = (req.simulcastCodecs?.[0]?.codec || '').toLowerCase();
  return codec === 'h264' ? 'video/H264' : 'video/VP8';
}

class Participant {
  constructor(room, ws, claims, hostAddresses) {
    this.room = room;
    this.ws = ws;
    this.sid = newId('PA');
    this.identity = String(claims.sub);
    this.name = clip(claims.name, MAX_NAME);
    this.metadata = clip(claims.metadata, MAX_METADATA);
    const grant = claims.video || {};
    this.canPublish = grant.canPublish !== false;
    this.canSubscribe = grant.canSubscribe !== false;
    this.canPublishData = grant.canPublishData !== false;
    this.canUpdateMetadata = grant.canUpdateOwnMetadata === true;
    // Candidates that arrive before their connection's remote description (the client may
    // trickle before its offer, or before it answers ours) wait here instead of being lost.
    this.early = { pub: [], sub: [] };
    this.state = P.ParticipantInfo_State.ACTIVE;
    this.version = 0;
    this.joinedAt = Date.now();
    this.tracks = new Map(); // track sid -> { cid, info, forwarder }
    this.mediaMids = new Set(); // publisher transceivers whose media is forwarded
    this.pub = newPeerConnection(hostAddresses);
    this.sub = newPeerConnection(hostAddresses);
    this.subOffer = 0;
    this.subBusy = false;
    this.subDirty = false;
    this.level = 127;
    this.loudAt = 0;
    this.lastPing = Date.now();
    this.closed = false;
  }

  info() {
    return new P.ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      metadata: this.metadata,
      state: this.state,
      version: ++this.version,
      joinedAt: BigInt(Math.floor(this.joinedAt / 1000)),
      joinedAtMs: BigInt(this.joinedAt),
      tracks: [...this.tracks.values()].map((t) => t.info),
      permission: new P.ParticipantPermission({
        canSubscribe: this.canSubscribe,
        canPublish: this.canPublish,
        canPublishData: this.canPublishData,
      }),
    });
  }

  send(kase, value) {
    if (this.ws.readyState === 1) this.ws.send(new P.SignalResponse({ message: { case: kase, value } }).toBinary());
  }
}

class Room {
  constructor(server, name) {
    this.server = server;
    this.sid = newId('RM');
    this.name = name;
    this.createdAt = Date.now();
    this.participants = new Map(); // sid -> Participant
    this.speakers = new Map(); // sid -> level reported
    this.timer = setInterval(() => this.updateSpeakers(), SPEAKER_TICK_MS);
  }

  info() {
    return new P.Room({
      sid: this.sid,
      name: this.name,
      numParticipants: this.participants.size,
      creationTime: BigInt(Math.floor(this.createdAt / 1000)),
    });
  }

  others(p) {
    return [...this.participants.values()].filter((o) => o !== p);
  }

  /** Tells everybody (but `p` unless asked) what changed about `p`. */
  announce(p, includeSelf = false) {
    const update = new P.ParticipantUpdate({ participants: [p.info()] });
    for (const o of this.participants.values()) if (includeSelf || o !== p) o.send('update', update);
  }

  updateSpeakers() {
    const now = Date.now();
    const changed = [];
    for (const p of this.participants.values()) {
      const active = now - p.loudAt < SPEAKING_HOLD_MS;
      const level = active ? Math.max(0.01, (127 - p.level) / 127) : 0;
      const was = this.speakers.get(p.sid);
      if (active && was === undefined) {
        this.speakers.set(p.sid, level);
        changed.push(new P.SpeakerInfo({ sid: p.sid, level, active: true }));
      } else if (!active && was !== undefined) {
        this.speakers.delete(p.sid);
        changed.push(new P.SpeakerInfo({ sid: p.sid, level: 0, active: false }));
      }
    }
    if (changed.length === 0) return;
    const msg = new P.SpeakersChanged({ speakers: changed });
    for (const o of this.participants.values()) o.send('speakersChanged', msg);
  }

  close() {
    clearInterval(this.timer);
  }
}

export class MediaServer {
  /**
   * @param {{ apiKey: string, apiSecret: string, log?: (...a: unknown[]) => void,
   *           hostAddresses?: string[], stats?: boolean }} options
   */
  constructor(options) {
    if (!options.apiKey || !options.apiSecret) throw new Error('an API key and secret are required');
    this.verifier = new TokenVerifier(options.apiKey, options.apiSecret);
    this.log = options.log ?? (() => {});
    this.hostAddresses = options.hostAddresses ?? ['127.0.0.1'];
    this.exposeStats = options.stats === true;
    this.rooms = new Map(); // name -> Room
    this.revoked = new Map(); // "room\nidentity" -> tokens issued before this (seconds) are refused
    this.stats = { packetsIn: 0, packetsOut: 0, forwardMs: [] };
    // A forwarding time is measured inside one callback; a stall of the whole process is not, and
    // it delays every packet behind it.
    this.stalls = this.exposeStats ? new StallMeter() : null;
    this.http = http.createServer((req, res) => this.onRequest(req, res));
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
    this.http.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    this.pinger = setInterval(() => this.reapSilent(), 1000);
  }

  listen(port = 0, host = '127.0.0.1') {
    return new Promise((ok, fail) => {
      this.http.once('error', fail);
      this.http.listen(port, host, () => {
        this.http.off('error', fail);
        ok(this.http.address().port);
      });
    });
  }

  async close() {
    clearInterval(this.pinger);
    this.stalls?.stop();
    for (const room of this.rooms.values()) {
      for (const p of room.participants.values()) {
        p.send('leave', new P.LeaveRequest({ canReconnect: false, reason: P.DisconnectReason.SERVER_SHUTDOWN }));
        this.drop(p, 'server shutting down');
        p.ws.terminate();
      }
      room.close();
    }
    this.rooms.clear();
    await new Promise((ok) => this.http.close(() => ok()));
    this.http.closeAllConnections?.();
  }

  async verify(token) {
    if (!token) throw new Error('no token');
    const claims = await this.verifier.verify(token);
    const room = claims.video?.room;
    if (!claims.video?.roomJoin || !room) throw new Error('the token grants no room');
    if (!claims.sub) throw new Error('the token names no identity');
    const revokedBefore = this.revoked.get(`${room}\n${claims.sub}`)?.before;
    // A token says when it was made by its issue or not-before time; one that says neither counts
    // as older than any revocation.
    const issued = Number(claims.iat ?? claims.nbf);
    if (revokedBefore !== undefined && !(issued >= revokedBefore)) throw new Error('the token was revoked');
    return claims;
  }

  onRequest(req, res) {
    const url = splitTarget(req.url);
    const text = (status, body) => {
      res.writeHead(status, { 'content-type': 'text/plain', 'x-content-type-options': 'nosniff' });
      res.end(body);
    };
    if (url.pathname.startsWith(TWIRP_PREFIX)) {
      handleTwirp(this, req, res, url.pathname);
      return;
    }
    // The single-connection signalling path is not offered; the client then uses /rtc.
    if (url.pathname === '/rtc/v1/validate' || url.pathname === '/rtc/v1') return text(404, 'not found');
    if (url.pathname === '/rtc/validate') {
      const token = url.searchParams.get('access_token') || bearer(req);
      this.verify(token).then(
        () => text(200, 'success'),
        (e) => text(401, `invalid token: ${e.message}`),
      );
      return;
    }
    if (url.pathname === '/' || url.pathname === '/healthz') return text(200, 'OK');
    if (url.pathname === '/stats' && this.exposeStats) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(this.snapshotStats()));
      return;
    }
    text(404, 'not found');
  }

  onUpgrade(req, socket, head) {
    // A peer that resets the connection before the upgrade completes must not take the process down.
    socket.on('error', () => {});
    const url = splitTarget(req.url);
    if (url.pathname !== '/rtc') {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const token = url.searchParams.get('access_token') || bearer(req);
    this.verify(token).then(
      (claims) =>
        this.wss.handleUpgrade(req, socket, head, (ws) => {
          try {
            this.join(ws, claims);
          } catch (e) {
            this.log('join failed:', e.message);
            ws.close(1011, 'join failed');
          }
        }),
      (e) => {
        this.log('refused a token:', e.message);
        socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
      },
    );
  }

  join(ws, claims) {
    const name = claims.video.room;
    let room = this.rooms.get(name);
    if (!room) {
      room = new Room(this, name);
      this.rooms.set(name, room);
      this.log(`room ${name} opened`);
    }
    // The same identity joining again replaces its old connection (a reload, a second tab).
    for (const o of room.participants.values()) {
      if (o.identity === String(claims.sub)) {
        o.send('leave', new P.LeaveRequest({ canReconnect: false, reason: P.DisconnectReason.DUPLICATE_IDENTITY }));
        this.drop(o, 'replaced by a new connection');
        o.ws.close();
      }
    }
    const p = new Participant(room, ws, claims, this.hostAddresses);
    const others = room.others(p);
    room.participants.set(p.sid, p);
    this.wire(p);
    p.send(
      'join',
      new P.JoinResponse({
        room: room.info(),
        participant: p.info(),
        otherParticipants: others.map((o) => o.info()),
        serverVersion: SERVER_VERSION,
        serverInfo: new P.ServerInfo({
          edition: P.ServerInfo_Edition.Standard,
          version: SERVER_VERSION,
          protocol: PROTOCOL_VERSION,
          nodeId: 'tarnholm-media',
        }),
        subscriberPrimary: false,
        pingTimeout: PING_TIMEOUT_S,
        pingInterval: PING_INTERVAL_S,
      }),
    );
    this.log(`${p.identity} (${p.name}) joined ${room.name} as ${p.sid}`);
    room.announce(p);
    if (p.canSubscribe) {
      for (const o of others) for (const t of o.tracks.values()) if (t.forwarder.remote) this.subscribe(p, o, t);
    }
  }

  wire(p) {
    const { room } = p;
    const trickle = (pc, target) =>
      pc.onIceCandidate.subscribe((c) => {
        if (!c) return;
        p.send('trickle', new P.TrickleRequest({ candidateInit: JSON.stringify(c.toJSON ? c.toJSON() : c), target }));
      });
    trickle(p.pub, P.SignalTarget.PUBLISHER);
    trickle(p.sub, P.SignalTarget.SUBSCRIBER);
    p.pub.ontrack = (ev) => this.onPublishedMedia(p, ev.track, ev.transceiver);
    // A section the client offered stays that section. Left alone, the WebRTC library recycles an
    // idle one for the next section the client adds, and the client's next offer, which still
    // has the idle section, then cannot be answered.
    p.pub.onRemoteTransceiverAdded.subscribe((t) => {
      t.usedForSender = true;
    });
    p.ws.on('message', (data, isBinary) => {
      if (!isBinary) return;
      let req;
      try {
        req = P.SignalRequest.fromBinary(new Uint8Array(data));
      } catch (e) {
        this.log(`${p.identity}: unreadable signal message`);
        return;
      }
      this.onSignal(p, req.message.case, req.message.value).catch((e) =>
        this.log(`${p.identity}: ${req.message.case} failed: ${e.message}`),
      );
    });
    // A connection this server gave up on stays given up: the library never checks it again, and
    // the client, whose own checks succeeded, may go on thinking it is up, with nothing flowing on
    // it. This happens when a process stands still for seconds under a burst of joins (the
    // library's connectivity checks wait about six seconds for an answer). The client is asked to
    // join again from scratch, as a real media server asks after losing a participant's state.
    for (const [pc, which] of [[p.pub, 'publishing'], [p.sub, 'subscribing']]) {
      pc.connectionStateChange.subscribe((state) => {
        if (state !== 'failed' || p.closed) return;
        p.send('leave', new P.LeaveRequest({ canReconnect: true, reason: P.DisconnectReason.STATE_MISMATCH, action: P.LeaveRequest_Action.RECONNECT }));
        if (this.drop(p, `lost: its ${which} connection failed, asked to join again`)) room.announce(p);
        p.ws.close();
      });
    }
    p.ws.on('close', () => {
      if (this.drop(p, 'left')) room.announce(p);
    });
    p.ws.on('error', () => {});
  }

  async onSignal(p, kind, v) {
    p.lastPing = Date.now();
    switch (kind) {
      case 'offer': {
        if (typeof v.sdp !== 'string' || !describesTransport(v.sdp)) return;
        await p.pub.setRemoteDescription({ type: 'offer', sdp: v.sdp });
        releaseRecycledLines(p.pub, v.sdp);
        p.pubDescribed = true;
        await this.flushEarly(p, 'pub');
        const answer = await p.pub.createAnswer();
        await p.pub.setLocalDescription(answer);
        const sdp = fitAnswerToOffer(v.sdp, keepInactiveSections(v.sdp, p.pub.localDescription.sdp));
        p.send('answer', new P.SessionDescription({ type: 'answer', sdp, id: v.id }));
        this.dropStoppedTracks(p, v.sdp);
        return;
      }
      case 'answer':
        // Only while an offer of ours waits for its answer.
        if (!p.subBusy || typeof v.sdp !== 'string' || !describesTransport(v.sdp)) return;
        await p.sub.setRemoteDescription({ type: 'answer', sdp: v.sdp });
        p.subAnswered = true;
        await this.flushEarly(p, 'sub');
        // A new offer while the first connection is still being set up makes the WebRTC library
        // start ICE and DTLS a second time, which fails the connection: changes wait until it is up.
        await settled(p.sub);
        p.subBusy = false;
        if (p.subDirty) await this.negotiate(p);
        return;
      case 'trickle': {
        let candidate;
        try {
          candidate = JSON.parse(v.candidateInit);
        } catch {
          return;
        }
        if (!candidate || typeof candidate.candidate !== 'string' || !candidate.candidate) return;
        const which = v.target === P.SignalTarget.SUBSCRIBER ? 'sub' : 'pub';
        const described = which === 'sub' ? p.subAnswered : p.pubDescribed;
        if (!described) {
          if (p.early[which].length < MAX_EARLY_CANDIDATES) p.early[which].push(candidate);
          return;
        }
        await p[which].addIceCandidate(candidate).catch(() => {});
        return;
      }
      case 'addTrack': {
        if (!p.canPublish) {
          this.log(`${p.identity} may not publish; track refused`);
          return;
        }
        if (p.tracks.size >= MAX_TRACKS) {
          this.log(`${p.identity} has ${p.tracks.size} tracks; track refused`);
          return;
        }
        const isVideo = v.type === P.TrackType.VIDEO;
        const t = {
          cid: clip(v.cid, MAX_CID),
          forwarder: new Forwarder(
            isVideo ? 'video' : 'audio',
            (level) => {
              p.level = level;
              if (level < SPEAKING_LEVEL && !t.info.muted) p.loudAt = Date.now();
            },
            (outputs, ms) => this.count(outputs, ms),
          ),
          info: new P.TrackInfo({
            sid: newId('TR'),
            type: v.type,
            source: v.source,
            name: clip(v.name, MAX_NAME),
            muted: v.muted,
            width: v.width,
            height: v.height,
            mimeType: isVideo ? videoMime(v) : 'audio/opus',
            stream: v.stream,
            disableDtx: v.disableDtx,
            stereo: v.stereo,
          }),
        };
        p.tracks.set(t.info.sid, t);
        p.send('trackPublished', new P.TrackPublishedResponse({ cid: t.cid, track: t.info }));
        p.room.announce(p);
        this.log(`${p.identity} publishes ${P.TrackSource[v.source] ?? v.source} as ${t.info.sid}`);
        return;
      }
      case 'mute': {
        const t = p.tracks.get(v.sid);
        if (!t) return;
        t.info.muted = v.muted;
        if (v.muted && t.forwarder.kind === 'audio') p.loudAt = 0;
        p.room.announce(p);
        return;
      }
      case 'updateMetadata': {
        // Name and metadata come from the token (the metadata marks priority speakers): a
        // participant whose token does not grant it may not rewrite what the others see of it.
        let reason = P.RequestResponse_Reason.OK;
        if (!p.canUpdateMetadata) reason = P.RequestResponse_Reason.NOT_ALLOWED;
        else if ((v.name?.length ?? 0) > MAX_NAME || (v.metadata?.length ?? 0) > MAX_METADATA) reason = P.RequestResponse_Reason.LIMIT_EXCEEDED;
        if (reason === P.RequestResponse_Reason.OK) {
          if (v.name) p.name = v.name;
          if (v.metadata) p.metadata = v.metadata;
          p.room.announce(p, true);
        } else {
          this.log(`${p.identity} may not rename itself; refused`);
        }
        if (v.requestId) p.send('requestResponse', new P.RequestResponse({ requestId: v.requestId, reason }));
        return;
      }
      case 'ping':
        p.send('pong', v);
        return;
      case 'pingReq':
        p.send('pongResp', new P.Pong({ lastPingTimestamp: v.timestamp, timestamp: BigInt(Date.now()) }));
        return;
      case 'leave':
        if (this.drop(p, 'left')) p.room.announce(p);
        p.ws.close();
        return;
      default:
        // subscription settings, layer choices and the like: every track is always forwarded whole
        return;
    }
  }

  async flushEarly(p, which) {
    const queued = p.early[which];
    p.early[which] = [];
    for (const c of queued) await p[which].addIceCandidate(c).catch(() => {});
  }

  findParticipant(roomName, identity) {
    const room = this.rooms.get(roomName);
    if (!room) return null;
    for (const p of room.participants.values()) if (p.identity === identity) return p;
    return null;
  }

  /** Tokens for `identity` in `room` issued before `before` (seconds) no longer join. */
  revokeTokens(room, identity, before) {
    const now = Date.now();
    for (const [k, r] of this.revoked) if (now - r.at > REVOCATION_MS) this.revoked.delete(k);
    this.revoked.set(`${room}\n${identity}`, { before, at: now });
  }

  /** Ends a participant's session from the server side: it is told to leave, then disconnected. */
  removeParticipant(p, reason, why) {
    p.send('leave', new P.LeaveRequest({ canReconnect: false, reason, action: P.LeaveRequest_Action.DISCONNECT }));
    if (this.drop(p, why)) p.room.announce(p);
    p.ws.close();
  }

  deleteRoom(name) {
    const room = this.rooms.get(name);
    if (!room) return;
    for (const p of [...room.participants.values()]) this.removeParticipant(p, P.DisconnectReason.ROOM_DELETED, 'room deleted');
  }

  /** Room service changes: name and metadata when given, and the whole permission when given. */
  updateParticipant(p, { metadata, name, permission }) {
    if (metadata) p.metadata = metadata;
    if (name) p.name = name;
    if (permission) {
      const couldSubscribe = p.canSubscribe;
      p.canPublish = permission.canPublish;
      p.canSubscribe = permission.canSubscribe;
      p.canPublishData = permission.canPublishData;
      p.canUpdateMetadata = permission.canUpdateMetadata;
      if (!p.canPublish) this.unpublishAll(p);
      const others = p.room.others(p);
      if (couldSubscribe && !p.canSubscribe) {
        for (const o of others) for (const t of o.tracks.values()) this.unsubscribe(p, t);
      } else if (!couldSubscribe && p.canSubscribe) {
        for (const o of others) for (const t of o.tracks.values()) if (t.forwarder.remote) this.subscribe(p, o, t);
      }
    }
    this.log(`${p.identity} updated by the room service (publish ${p.canPublish}, subscribe ${p.canSubscribe})`);
    p.room.announce(p, true);
  }

  /** Stops forwarding everything a participant publishes and tells it its tracks are gone. */
  unpublishAll(p) {
    for (const [sid, t] of p.tracks) {
      p.tracks.delete(sid);
      for (const o of p.room.others(p)) this.unsubscribe(o, t);
      t.forwarder.detach();
      p.send('trackUnpublished', new P.TrackUnpublishedResponse({ trackSid: sid }));
    }
  }

  onPublishedMedia(p, remote, transceiver) {
    // A renegotiation announces the transceivers already carrying media again: keep them as they are.
    const mid = transceiver?.mid;
    if (p.mediaMids.has(mid) || [...p.tracks.values()].some((t) => t.forwarder.remote === remote)) return;
    const remoteId = transceiver?.receiver?.remoteTrackId || '';
    const pending = [...p.tracks.values()].filter((t) => !t.forwarder.remote && t.forwarder.kind === remote.kind);
    const t = pending.find((x) => x.cid === remoteId) ?? (remoteId ? undefined : pending[0]);
    if (!t) {
      this.log(`${p.identity}: media without a published track (${remote.kind} ${remoteId})`);
      return;
    }
    if (mid !== undefined) p.mediaMids.add(mid);
    t.forwarder.attach(remote, transceiver?.receiver);
    for (const o of p.room.others(p)) if (o.canSubscribe) this.subscribe(o, p, t);
  }

  subscribe(sub, pub, t) {
    if (t.forwarder.outputs.has(sub.sid)) return;
    t.forwarder.addOutput(sub.sid, sub.sub, `${pub.sid}|${t.info.sid}`);
    this.negotiate(sub).catch((e) => this.log(`${sub.identity}: subscriber offer failed: ${e.message}`));
  }

  /**
   * Stops forwarding a track to a subscriber. Its m-section stays, idle: taking it out of the
   * subscriber's session makes Chromium refuse the next offer, and the client already learns from
   * the participant update that the track is gone.
   */
  unsubscribe(sub, t) {
    const transceiver = t.forwarder.removeOutput(sub.sid);
    if (!transceiver || sub.closed) return;
    sub.idleTransceivers = (sub.idleTransceivers ?? 0) + 1;
  }

  /** One subscriber offer at a time; changes made meanwhile go into the next one. */
  async negotiate(p) {
    if (p.closed) return;
    if (p.subBusy) {
      p.subDirty = true;
      return;
    }
    p.subBusy = true;
    p.subDirty = false;
    const offer = await p.sub.createOffer();
    await p.sub.setLocalDescription(offer);
    p.send('offer', new P.SessionDescription({ type: 'offer', sdp: p.sub.localDescription.sdp, id: ++p.subOffer }));
  }

  /** A renegotiation without a track's sender means the client unpublished it. */
  dropStoppedTracks(p, sdp) {
    const sending = sendingTrackIds(sdp);
    let changed = false;
    for (const [sid, t] of p.tracks) {
      if (!t.forwarder.remote || sending.has(t.cid)) continue;
      p.tracks.delete(sid);
      for (const o of p.room.others(p)) this.unsubscribe(o, t);
      p.send('trackUnpublished', new P.TrackUnpublishedResponse({ trackSid: sid }));
      this.log(`${p.identity} stopped ${sid}`);
      changed = true;
    }
    if (changed) p.room.announce(p);
  }

  /** Removes a participant once; returns whether it was still there. */
  drop(p, why) {
    if (p.closed) return false;
    p.closed = true;
    p.state = P.ParticipantInfo_State.DISCONNECTED;
    const { room } = p;
    room.participants.delete(p.sid);
    room.speakers.delete(p.sid);
    for (const o of room.participants.values()) {
      for (const t of o.tracks.values()) this.unsubscribe(p, t);
      for (const t of p.tracks.values()) this.unsubscribe(o, t);
    }
    p.pub.close().catch?.(() => {});
    p.sub.close().catch?.(() => {});
    this.log(`${p.identity} ${why} (${room.name})`);
    if (room.participants.size === 0) {
      room.close();
      this.rooms.delete(room.name);
      this.log(`room ${room.name} closed`);
    }
    return true;
  }

  reapSilent() {
    const now = Date.now();
    for (const room of [...this.rooms.values()]) {
      for (const p of [...room.participants.values()]) {
        if (now - p.lastPing > PING_TIMEOUT_S * 1000) {
          if (this.drop(p, 'timed out')) room.announce(p);
          p.ws.terminate();
        }
      }
    }
  }

  count(outputs, ms) {
    this.stats.packetsIn += 1;
    this.stats.packetsOut += outputs;
    if (this.exposeStats && outputs > 0) {
      const samples = this.stats.forwardMs;
      if (samples.length >= 100_000) samples.splice(0, 50_000);
      samples.push(ms);
    }
  }

  snapshotStats() {
    const sorted = [...this.stats.forwardMs].sort((a, b) => a - b);
    const pct = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : 0);
    let participants = 0;
    for (const r of this.rooms.values()) participants += r.participants.size;
    const mem = process.memoryUsage();
    const cpu = process.cpuUsage();
    return {
      rooms: this.rooms.size,
      participants,
      packetsIn: this.stats.packetsIn,
      packetsOut: this.stats.packetsOut,
      forwardMsP50: pct(0.5),
      forwardMsP99: pct(0.99),
      rssBytes: mem.rss,
      cpuUserUs: cpu.user,
      cpuSystemUs: cpu.system,
      ...(this.stalls ? { loopStalls: this.stalls.stalls, loopStallMs: this.stalls.stallMs } : {}),
    };
  }
}
