// Prints: the development media server's CPU (share of one core) and memory with 2, 8, 16 and 25
// participants in one room, all publishing a 50-packets-per-second audio stream and receiving
// everybody else's; the time from the burst of joins until every subscription carries packets
// (the run fails when one never does); the forwarding time inside the server (p50/p99); the end-to-end delay from a
// packet being written by one participant to it arriving at another (p50/p99); and audio gaps
// (arrivals more than 100 ms apart, or lost packets) per stream, told apart by where they arose.
// BENCH_PROCS=N spreads the participants over N worker processes.
// The participants are Node clients speaking the room signalling protocol (werift for WebRTC), so
// the figures are the server's, not a browser's. Runs itself in a loopback-only network namespace.
//   node bench/voice/load.mjs [seconds per size]
import { fork } from 'node:child_process';
import { availableParallelism, loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import { AccessToken } from 'livekit-server-sdk';
import { startMediaServer } from '../../e2e/lib/media.mjs';
import { Client } from '../../e2e/lib/roomclient.mjs';
import { StallMeter } from '../../media/lib/stalls.mjs';
import { inLoopbackNamespace } from '../lib/netns.mjs';

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, q) => {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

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
      clients.every((c) => c.pub.connectionState === 'connected' && c.sub.connectionState === 'connected' && c.heard() === n - 1),
    states: () => clients.map((c) => `${c.pub.connectionState}/${c.sub.connectionState}/${c.heard()}${c.rejoins ? ` (joined again ${c.rejoins}×)` : ''}`),
    rejoins: () => clients.reduce((a, c) => a + c.rejoins, 0),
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
/** A subscription not carrying packets this long after the joins counts as never set up. */
const SETUP_LIMIT_MS = 60_000;
const SETUP_GOAL_S = 5;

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
  const setups = [];
  const failed = [];
  try {
    // BENCH_SIZES=2,4 measures other room sizes.
    for (const n of (process.env.BENCH_SIZES ?? '2,8,16,25').split(',').map(Number)) {
      const room = `load-${n}`;
      const shares = groups.map(() => []);
      for (let i = 0; i < n; i++) {
        const at = new AccessToken(media.key, media.secret, { identity: `u${i}`, name: `user ${i}` });
        at.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: true });
        shares[i % groups.length].push([`u${i}`, await at.toJwt()]);
      }
      // Everybody joins at once, as a room fills when an event starts.
      const joinedAt = performance.now();
      await Promise.all(groups.map((g, k) => g.start({ url: media.url, tokens: shares[k], size: n })));
      // Every connection up and every subscription carrying packets before measuring.
      const flowing = async () => (await Promise.all(groups.map((g) => g.flowing()))).every(Boolean);
      const deadline = Date.now() + SETUP_LIMIT_MS;
      while (!(await flowing()) && Date.now() < deadline) await pause(100);
      const allFlowing = await flowing();
      setups.push({ n, seconds: allFlowing ? (performance.now() - joinedAt) / 1000 : null });
      if (!allFlowing) {
        failed.push(n);
        const states = (await Promise.all(groups.map((g) => g.states()))).flat();
        console.log(
          `  (${n}: not every subscription flowing after ${SETUP_LIMIT_MS / 1000} s, measuring what there is; publish/subscribe/streams: ${states.join(' ')})`,
        );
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
    console.log(`every subscription flowing after the burst of joins (goal: within ${SETUP_GOAL_S} s):`);
    for (const { n, seconds: s } of setups) {
      const figure = s === null ? `never (within ${SETUP_LIMIT_MS / 1000} s)` : `${s.toFixed(1)} s`;
      console.log(`${String(n).padStart(12)}  ${figure.padEnd(22)} ${s !== null && s <= SETUP_GOAL_S ? 'met' : 'not met'}`);
    }
    console.log(`machine load average (1 min) at the end: ${loadavg()[0].toFixed(1)}`);
    if (failed.length > 0) {
      console.log(`FAILED: a subscription never flowed in rooms of ${failed.join(', ')}`);
      process.exitCode = 1;
    }
  } finally {
    if (process.env.BENCH_DEBUG) console.log(media.log());
    await Promise.all(groups.map((g) => g.stop()));
    await media.stop();
  }
}

if (process.env[WORKER_MARK] === '1') serveAsWorker();
else await inLoopbackNamespace(import.meta.url, main);
