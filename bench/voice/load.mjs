// Prints: the development media server's CPU (share of one core) and memory with 2, 8 and 16
// participants in one room, all publishing a 50-packets-per-second audio stream and receiving
// everybody else's; the forwarding time inside the server (p50/p99); the end-to-end delay from a
// packet being written by one participant to it arriving at another (p50/p99); and audio gaps
// (arrivals more than 100 ms apart, or lost packets) per stream, told apart by where they arose.
// BENCH_PROCS=N spreads the participants over N worker processes.
// The participants are Node clients speaking the room signalling protocol (werift for WebRTC), so
// the figures are the server's, not a browser's. Runs itself in a loopback-only network namespace.
//   node bench/voice/load.mjs [seconds per size]
import { fork } from 'node:child_process';
import { availableParallelism, loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import * as P from '@livekit/protocol';
import { AccessToken } from 'livekit-server-sdk';
import { MediaStreamTrack, RtpHeader, RtpPacket } from 'werift';
import WebSocket from 'ws';
import { startMediaServer } from '../../e2e/lib/media.mjs';
import { newPeerConnection, settled } from '../../media/lib/peer.mjs';
import { StallMeter } from '../../media/lib/stalls.mjs';
import { inLoopbackNamespace } from '../lib/netns.mjs';

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// One clock for every process: the participants may be spread over workers.
const clock = () => performance.timeOrigin + performance.now();
const pct = (xs, q) => {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

/** One participant: publishes a synthetic audio stream and counts what it receives. */
class Client {
  constructor(url, token, identity) {
    this.identity = identity;
    this.delays = [];
    this.gaps = 0;
    this.senderGaps = 0;
    this.lost = 0;
    this.received = 0;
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
    this.ws.on('message', (d) => {
      const res = P.SignalResponse.fromBinary(new Uint8Array(d));
      this.inbox = this.inbox.then(() => this.onMessage(res)).catch((e) => console.error(`${identity}: ${e.message}`));
    });
    // The server drops a participant whose signalling stays silent past its ping timeout.
    this.pinger = setInterval(() => this.send('ping', BigInt(Date.now())), 5000);
    for (const [pc, target] of [[this.pub, P.SignalTarget.PUBLISHER], [this.sub, P.SignalTarget.SUBSCRIBER]]) {
      pc.onIceCandidate.subscribe((c) => {
        if (c) this.send('trickle', new P.TrickleRequest({ candidateInit: JSON.stringify(c.toJSON()), target }));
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

  send(kase, value) {
    if (this.ws.readyState === 1) this.ws.send(new P.SignalRequest({ message: { case: kase, value } }).toBinary());
  }

  async onMessage(res) {
    const { case: kase, value } = res.message;
    if (this.closed) return;
    if (kase === 'join') this.onJoin();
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

  async publish() {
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

async function stats(url) {
  return (await fetch(`${url}/stats`)).json();
}

/**
 * A share of the room's participants and the process they run in. Every share answers the same
 * requests, so the clients can sit in this process or be spread over workers of their own.
 */
function clientGroup() {
  let clients = [];
  let n = 0;
  const stalls = new StallMeter();
  let cpuFrom = process.cpuUsage();
  let stallsFrom = stalls.snapshot();
  const ops = {
    async start({ url, tokens, size }) {
      n = size;
      clients = tokens.map(([identity, token]) => new Client(url, token, identity));
      await Promise.all(clients.map((c) => c.publish()));
    },
    flowing: () =>
      clients.every((c) => c.pub.connectionState === 'connected' && c.sub.connectionState === 'connected' && c.streams.size === n - 1),
    states: () => clients.map((c) => `${c.pub.connectionState}/${c.sub.connectionState}/${c.streams.size}`),
    reset() {
      for (const c of clients) c.reset();
      cpuFrom = process.cpuUsage();
      stallsFrom = stalls.snapshot();
    },
    report() {
      const cpu = process.cpuUsage(cpuFrom);
      const now = stalls.snapshot();
      const sum = (key) => clients.reduce((a, c) => a + c[key], 0);
      return {
        delays: clients.flatMap((c) => c.delays),
        gaps: sum('gaps'),
        senderGaps: sum('senderGaps'),
        lost: sum('lost'),
        received: sum('received'),
        cpuUs: cpu.user + cpu.system,
        stalls: now.stalls - stallsFrom.stalls,
        stallMs: now.stallMs - stallsFrom.stallMs,
      };
    },
    async close() {
      await Promise.all(clients.map((c) => c.close().catch(() => {})));
      clients = [];
    },
    stop() {
      stalls.stop();
    },
  };
  return ops;
}

/** Runs a client group in a worker process; the same requests, answered over the IPC channel. */
function workerGroup() {
  const child = fork(fileURLToPath(import.meta.url), [], { env: { ...process.env, [WORKER_MARK]: '1' }, stdio: 'inherit' });
  let next = 0;
  const waiting = new Map();
  child.on('message', ({ id, value, error }) => {
    const w = waiting.get(id);
    waiting.delete(id);
    if (error) w.fail(new Error(error));
    else w.ok(value);
  });
  const call = (op, arg) =>
    new Promise((ok, fail) => {
      const id = next++;
      waiting.set(id, { ok, fail });
      child.send({ id, op, arg });
    });
  return new Proxy({}, { get: (_, op) => (op === 'then' ? undefined : (arg) => call(op, arg)) });
}

const WORKER_MARK = 'TARNHOLM_BENCH_VOICE_WORKER';

function serveAsWorker() {
  const group = clientGroup();
  process.on('message', async ({ id, op, arg }) => {
    try {
      const value = await group[op](arg);
      process.send({ id, value });
      if (op === 'stop') process.disconnect();
    } catch (e) {
      process.send({ id, error: e.message });
    }
  });
}

async function main() {
  const seconds = Number(process.argv[2] ?? 10);
  // BENCH_PROCS=4 spreads the participants over four worker processes, so that a client process
  // running out of time can be told apart from the server doing so.
  const procs = Math.max(1, Number(process.env.BENCH_PROCS ?? 1));
  const media = await startMediaServer({ stats: true });
  const groups = procs === 1 ? [clientGroup()] : Array.from({ length: procs }, workerGroup);
  console.log(`media server load, ${seconds} s per size, one room, everybody publishing 50 packets/s`);
  // Figures from a shared machine mean little without how busy it was.
  console.log(`machine load average (1 min) at the start: ${loadavg()[0].toFixed(1)} on ${availableParallelism()} cores`);
  console.log(procs === 1 ? 'clients: all in this process' : `clients: spread over ${procs} worker processes`);
  console.log(
    'participants  cpu(% of a core)  rss(MiB)  forward p50/p99 (ms)  end-to-end p50/p99 (ms)  gaps  lost  received/expected  clients cpu(%)',
  );
  try {
    // BENCH_SIZES=2,4 measures other room sizes.
    for (const n of (process.env.BENCH_SIZES ?? '2,8,16').split(',').map(Number)) {
      const room = `load-${n}`;
      const shares = groups.map(() => []);
      for (let i = 0; i < n; i++) {
        const at = new AccessToken(media.key, media.secret, { identity: `u${i}`, name: `user ${i}` });
        at.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: true });
        shares[i % groups.length].push([`u${i}`, await at.toJwt()]);
      }
      await Promise.all(groups.map((g, k) => g.start({ url: media.url, tokens: shares[k], size: n })));
      // Every connection up and every subscription negotiated before measuring.
      const flowing = async () => (await Promise.all(groups.map((g) => g.flowing()))).every(Boolean);
      const deadline = Date.now() + 60_000;
      while (!(await flowing()) && Date.now() < deadline) await pause(250);
      if (!(await flowing())) {
        const states = (await Promise.all(groups.map((g) => g.states()))).flat();
        console.log(`  (${n}: not every stream flowing after 60 s, measuring what there is; publish/subscribe/streams: ${states.join(' ')})`);
      }
      await pause(1000);
      await Promise.all(groups.map((g) => g.reset()));
      const before = await stats(media.url);
      const t0 = performance.now();
      await pause(seconds * 1000);
      const after = await stats(media.url);
      const wall = (performance.now() - t0) * 1000;
      const reports = await Promise.all(groups.map((g) => g.report()));
      const sum = (key) => reports.reduce((a, r) => a + r[key], 0);
      // When the client processes are near a whole core each, gaps and delays are the clients' own
      // rather than the server's.
      const clientsCpu = (sum('cpuUs') / wall) * 100;
      const cpu = ((after.cpuUserUs + after.cpuSystemUs - before.cpuUserUs - before.cpuSystemUs) / wall) * 100;
      const delays = reports.flatMap((r) => r.delays);
      const expected = Math.round(n * (n - 1) * 50 * seconds);
      console.log(
        [
          String(n).padStart(12),
          cpu.toFixed(1).padStart(17),
          (after.rssBytes / 2 ** 20).toFixed(0).padStart(9),
          `${after.forwardMsP50.toFixed(3)}/${after.forwardMsP99.toFixed(3)}`.padStart(21),
          `${pct(delays, 0.5).toFixed(1)}/${pct(delays, 0.99).toFixed(1)}`.padStart(24),
          String(sum('gaps')).padStart(5),
          String(sum('lost')).padStart(5),
          `${sum('received')}/${expected}`.padStart(19),
          clientsCpu.toFixed(1).padStart(17),
        ].join(' '),
      );
      // Where the gaps come from: a sender whose timer ran late, or a process that stood still
      // (a client process, or the server) while packets waited.
      console.log(
        `${''.padStart(12)}   gaps: ${sum('senderGaps')} sent late by the sender, ${sum('gaps') - sum('senderGaps')} late in transit;` +
          ` stalls over 50 ms: client processes ${sum('stalls')} (${sum('stallMs').toFixed(0)} ms),` +
          ` server ${after.loopStalls - before.loopStalls} (${(after.loopStallMs - before.loopStallMs).toFixed(0)} ms)`,
      );
      await Promise.all(groups.map((g) => g.close()));
      await pause(1000);
    }
  } finally {
    if (process.env.BENCH_DEBUG) console.log(media.log());
    await Promise.all(groups.map((g) => g.stop()));
    await media.stop();
  }
}

if (process.env[WORKER_MARK] === '1') serveAsWorker();
else await inLoopbackNamespace(import.meta.url, main);
