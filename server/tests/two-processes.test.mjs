// Two server processes sharing one PostgreSQL database and one Redis: people connected to either
// one chat live with each other through every gateway frame, ending a sign-in on one closes its
// sockets on both, and a process killed outright loses no acknowledged message while its users
// carry on through the other. scripts/test.d/55-two-processes.sh starts the engines and runs
// this file.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { SERVER_BIN, startServer } from '../../e2e/lib/server.mjs';
import { restClient, uniq } from '../../e2e/lib/rest.mjs';

const REDIS = process.env.TARNHOLM_TEST_REDIS;
const POSTGRES = process.env.TARNHOLM_TEST_POSTGRES;

// The page bundle plays no part here; an empty --bundle serves none.
const common = ['--bundle=', '--gateway-rate', '200', '--account-frame-rate', '10', '--max-gateway-per-account', '5'];

function databaseArgs() {
  assert.ok(POSTGRES, 'TARNHOLM_TEST_POSTGRES is not set: start the engines first (scripts/lib/engines.sh)');
  // A database of this run's own, so copies of this file can run side by side on one cluster.
  const name = `two_processes_${process.pid}`;
  const made = spawnSync('psql', [`${POSTGRES}/postgres`, '-qc', `CREATE DATABASE ${name}`], { encoding: 'utf8' });
  assert.equal(made.status, 0, `cannot create the database: ${made.stderr}`);
  return ['--database', `${POSTGRES}/${name}`];
}

async function freePort() {
  const s = createServer();
  await new Promise((ok) => s.listen(0, '127.0.0.1', ok));
  const { port } = s.address();
  await new Promise((ok) => s.close(ok));
  return port;
}

/** Waits until `probe()` returns something other than undefined, re-checked whenever `onChange` fires. */
function waiter() {
  const waiting = new Set();
  const changed = () => {
    for (const w of [...waiting]) {
      const r = w.probe();
      if (r !== undefined) {
        waiting.delete(w);
        clearTimeout(w.timer);
        w.resolve(r);
      }
    }
  };
  const until = (probe, what, describe = () => '', ms = 20000) => {
    const r = probe();
    if (r !== undefined) return Promise.resolve(r);
    return new Promise((resolve, reject) => {
      const w = { probe, resolve };
      w.timer = setTimeout(() => {
        waiting.delete(w);
        reject(new Error(`timed out waiting for ${what}${describe()}`));
      }, ms);
      waiting.add(w);
    });
  };
  return { changed, until };
}

/** A gateway socket that keeps every frame it receives. */
async function live(origin, token, name) {
  const ws = new WebSocket(origin.replace(/^http/, 'ws') + '/gateway');
  const frames = [];
  let closed;
  const w = waiter();
  ws.on('message', (d) => {
    frames.push(JSON.parse(String(d)));
    w.changed();
  });
  ws.on('close', (code, reason) => {
    closed = { code, reason: String(reason) };
    w.changed();
  });
  await new Promise((ok, fail) => {
    ws.once('open', ok);
    ws.once('error', fail);
  });
  const send = (f) => ws.send(JSON.stringify(f));
  const recent = () => `; ${name} last got ${JSON.stringify(frames.slice(-6))}`;
  const c = {
    frames,
    send,
    mark: () => frames.length,
    /** The first frame from index `from` on that matches. */
    next: (pred, what, from = 0) => w.until(() => frames.slice(from).find(pred), `${name} to get ${what}`, recent),
    closed: () => w.until(() => closed, `${name}'s socket to close`, recent),
    close: () => ws.close(),
    /** Frames of this socket are handled in order: once the answer is in, the subscription is live. */
    async subscribe(channelId) {
      const from = c.mark();
      send({ op: 'subscribe', channel_id: channelId });
      send({ op: 'voice_state' });
      return c.next((f) => f.op === 'voice_state', 'the voice state', from);
    },
  };
  send({ op: 'auth', token });
  await c.next((f) => f.op === 'ready', 'ready');
  return c;
}

const procs = {};
const restOf = {};
let data;
const people = {};
let guild;
let general;
let voice;
let dm;

before(async () => {
  assert.ok(REDIS, 'TARNHOLM_TEST_REDIS is not set: start the engines first (scripts/lib/engines.sh)');
  data = mkdtempSync(join(tmpdir(), 'tarnholm-two-'));
  // Both processes share the data folder (signing key, uploads), the database and the bus.
  const args = [...common, ...databaseArgs(), '--bus', REDIS];
  procs.A = await startServer({ data, extraArgs: args });
  procs.B = await startServer({ data, extraArgs: args });
  for (const p of ['A', 'B']) restOf[p] = restClient(() => procs[p].origin);
  const { registerUser, guildOf, joinGuild, api } = restOf.A;
  for (const n of ['alice', 'bob', 'carol', 'dave', 'erin', 'frank', 'grace', 'henry', 'kim', 'lena', 'ivy']) {
    people[n] = await registerUser(uniq(n));
  }
  guild = await guildOf(people.alice, ['bob', 'carol', 'dave', 'erin', 'grace', 'henry', 'kim', 'lena'].map((n) => people[n]));
  people.joinFrank = () => joinGuild(people.alice, people.frank, guild.id);
  const channels = await api(`/servers/${guild.id}/channels`, { token: people.alice.token });
  general = channels.find((c) => c.kind === 'text').id;
  voice = channels.find((c) => c.kind === 'voice').id;
  dm = (await api('/dms', { token: people.alice.token, method: 'POST', body: { user_id: people.bob.id } })).channel_id;
});

after(async () => {
  for (const p of Object.values(procs)) await p.stop();
  if (data) rmSync(data, { recursive: true, force: true });
});

// Each row runs both ways: acted on process A and watched on B, then acted on B and watched on A.
// `act` sends the frame and returns what the watcher must then receive (once).
const frameCases = [
  {
    what: 'a message in a server channel',
    act: (s) => {
      s.body = uniq('hello ');
      s.actor.send({ op: 'message', channel_id: general, body: s.body });
      return (f) => f.op === 'message' && f.message.body === s.body && (s.msg = f.message);
    },
  },
  {
    what: 'an edit',
    act: (s) => {
      s.edited = `${s.body} (edited)`;
      s.actor.send({ op: 'edit', message_id: s.msg.id, body: s.edited });
      return (f) => f.op === 'message_edit' && f.message_id === s.msg.id && f.body === s.edited;
    },
  },
  {
    what: 'a reaction',
    act: (s) => {
      s.actor.send({ op: 'react', message_id: s.msg.id, emoji: '👍' });
      return (f) => f.op === 'reaction' && f.message_id === s.msg.id && f.count === 1 && !f.removed;
    },
  },
  {
    what: 'a reaction taken back',
    act: (s) => {
      s.actor.send({ op: 'react', message_id: s.msg.id, emoji: '👍', remove: true });
      return (f) => f.op === 'reaction' && f.message_id === s.msg.id && f.count === 0 && f.removed;
    },
  },
  {
    what: 'a deletion',
    act: (s) => {
      s.actor.send({ op: 'delete', message_id: s.msg.id });
      return (f) => f.op === 'message_delete' && f.message_id === s.msg.id;
    },
  },
  {
    what: 'a direct message to someone who never subscribed to the conversation',
    act: (s) => {
      s.body = uniq('psst ');
      s.actor.send({ op: 'message', channel_id: dm, body: s.body });
      return (f) => f.op === 'message' && f.message.body === s.body && (s.msg = f.message);
    },
  },
  // Only the owner may pin in the server channel; in a conversation both may.
  {
    what: 'a pin in the conversation',
    act: (s) => {
      s.actor.send({ op: 'pin', message_id: s.msg.id, pinned: true });
      return (f) => f.op === 'message_pin' && f.message_id === s.msg.id && f.pinned === true;
    },
  },
  {
    what: 'joining voice',
    act: (s) => {
      s.actor.send({ op: 'voice_join', channel_id: voice });
      return (f) => f.op === 'voice_presence' && f.channel_id === voice && f.users.some((u) => u.user_id === s.actorId);
    },
    // The roster is one for both processes: the watcher's own process lists the seat too.
    then: async (s) => {
      const from = s.watcher.mark();
      s.watcher.send({ op: 'voice_state' });
      const st = await s.watcher.next((f) => f.op === 'voice_state', 'the voice state', from);
      assert.ok(st.channels[voice]?.some((u) => u.user_id === s.actorId), `${s.dir}: the seat in the watcher's voice state`);
    },
  },
  {
    what: 'leaving voice',
    act: (s) => {
      s.actor.send({ op: 'voice_leave', channel_id: voice });
      return (f) => f.op === 'voice_presence' && f.channel_id === voice && !f.users.some((u) => u.user_id === s.actorId);
    },
  },
  {
    what: 'someone coming online and going offline',
    act: async (s) => {
      const erin = await live(procs[s.from].origin, people.erin.token, `erin on ${s.from}`);
      const on = (f) => f.op === 'presence' && f.user_id === people.erin.id;
      await s.watcher.next((f) => on(f) && f.status === 'online', 'erin online', s.start);
      erin.close();
      return (f) => on(f) && f.status === 'offline';
    },
  },
];

test('users on either process get every live frame of the other, once', async () => {
  const sockets = {
    A: await live(procs.A.origin, people.alice.token, 'alice on A'),
    B: await live(procs.B.origin, people.bob.token, 'bob on B'),
  };
  for (const s of Object.values(sockets)) await s.subscribe(general);
  const ids = { A: people.alice.id, B: people.bob.id };
  for (const [from, to] of [['A', 'B'], ['B', 'A']]) {
    const s = { from, actor: sockets[from], watcher: sockets[to], actorId: ids[from], dir: `${from} to ${to}` };
    const got = [];
    for (const c of frameCases) {
      s.start = s.watcher.mark();
      const pred = await c.act(s);
      const frame = await s.watcher.next(pred, `${c.what} (${s.dir})`, s.start);
      got.push({ what: `${c.what} (${s.dir})`, at: s.watcher.frames.indexOf(frame, s.start), frame });
      if (c.then) await c.then(s);
    }
    // A last message: a frame delivered twice would have come before it.
    const body = uniq('last ');
    const start = s.watcher.mark();
    s.actor.send({ op: 'message', channel_id: general, body });
    const last = await s.watcher.next((f) => f.op === 'message' && f.message.body === body, 'the last message', start);
    got.push({ at: s.watcher.frames.indexOf(last, start) });
    // Some frames recur on purpose (an empty voice channel twice); a copy counts only before the next row's frame.
    for (let i = 0; i + 1 < got.length; i++) {
      const again = s.watcher.frames
        .slice(got[i].at + 1, got[i + 1].at)
        .filter((f) => JSON.stringify(f) === JSON.stringify(got[i].frame));
      assert.equal(again.length, 0, `${got[i].what}: received ${again.length + 1} times`);
    }
  }
  for (const s of Object.values(sockets)) s.close();
});

test('messages sent at once from both processes reach both in one order', async () => {
  const a = await live(procs.A.origin, people.alice.token, 'alice on A');
  const b = await live(procs.B.origin, people.bob.token, 'bob on B');
  await a.subscribe(general);
  await b.subscribe(general);
  const tag = uniq('burst');
  const starts = [a.mark(), b.mark()];
  for (let i = 0; i < 8; i++) {
    a.send({ op: 'message', channel_id: general, body: `${tag} a${i}` });
    b.send({ op: 'message', channel_id: general, body: `${tag} b${i}` });
  }
  const seen = async (c, start) => {
    const mine = () => c.frames.slice(start).filter((f) => f.op === 'message' && f.message.body.startsWith(tag));
    await c.next(() => (mine().length >= 16 ? true : undefined), 'all 16 messages');
    return mine().map((f) => f.message.body);
  };
  const [onA, onB] = [await seen(a, starts[0]), await seen(b, starts[1])];
  assert.deepEqual(onA, onB, 'both processes deliver the channel in one order');
  assert.equal(new Set(onA).size, 16, 'each message once');
  // Each sender's own messages keep the order they were sent in.
  for (const who of ['a', 'b']) {
    const own = onA.filter((body) => body.split(' ')[1].startsWith(who));
    assert.deepEqual(own, [...Array(8).keys()].map((i) => `${tag} ${who}${i}`));
  }
  a.close();
  b.close();
});

test('membership and rights changed through one process reach sockets on the other', async () => {
  const { api } = restOf.A;
  const owner = people.alice;
  const bob = await live(procs.B.origin, people.bob.token, 'bob on B');
  const dave = await live(procs.B.origin, people.dave.token, 'dave on B');
  const roles = (c, start) => c.next((f) => f.op === 'roles_changed' && f.server_id === guild.id, 'roles_changed', start);

  // A channel made through A: members on B reload the server and can follow it at once.
  let start = [bob.mark(), dave.mark()];
  const room = (await api(`/servers/${guild.id}/channels`, { token: owner.token, method: 'POST', body: { name: uniq('crew') } })).id;
  await roles(bob, start[0]);
  await roles(dave, start[1]);
  for (const c of [bob, dave]) {
    await c.subscribe(general);
    await c.subscribe(room);
  }

  // Someone joins through A: members on B hear of it.
  start = bob.mark();
  await people.joinFrank();
  await roles(bob, start);
  const frank = await live(procs.B.origin, people.frank.token, 'frank on B');
  await frank.subscribe(general);

  // The room closed to a role bob holds and dave does not, through A: dave's subscription on B ends.
  const crew = (await api(`/servers/${guild.id}/roles`, { token: owner.token, method: 'POST', body: { name: uniq('crew') } })).id;
  await api(`/servers/${guild.id}/members/${people.bob.id}/roles`, { token: owner.token, method: 'POST', body: { role_id: crew } });
  start = dave.mark();
  await api(`/channels/${room}`, { token: owner.token, method: 'PATCH', body: { role_ids: [crew] } });
  await roles(dave, start);

  // Frank kicked through A: members on B hear of it, he does too, and his subscription there ends.
  start = bob.mark();
  const frankStart = frank.mark();
  await api(`/servers/${guild.id}/members/${people.frank.id}`, { token: owner.token, method: 'DELETE' });
  const removed = (f) => f.op === 'member_remove' && f.user_id === people.frank.id;
  await bob.next(removed, 'frank removed', start);
  await frank.next(removed, 'his own removal', frankStart);

  const alice = await live(procs.A.origin, owner.token, 'alice on A');
  const secret = uniq('for the crew ');
  const open = uniq('for everyone ');
  start = [bob.mark(), dave.mark()];
  alice.send({ op: 'message', channel_id: room, body: secret });
  alice.send({ op: 'message', channel_id: general, body: open });
  const says = (body) => (f) => f.op === 'message' && f.message.body === body;
  await bob.next(says(secret), 'the crew message', start[0]);
  await bob.next(says(open), 'the open message', start[0]);
  // B handles events in bus order and each socket's frames in order: once dave has the later
  // message and both answer a frame sent after it, anything sent to them before has arrived.
  await dave.next(says(open), 'the open message', start[1]);
  for (const c of [dave, frank]) {
    const from = c.mark();
    c.send({ op: 'voice_state' });
    await c.next((f) => f.op === 'voice_state', 'an answer', from);
  }
  assert.ok(!dave.frames.some(says(secret)), 'dave, no longer in the room, must not get its message');
  assert.ok(!frank.frames.some(says(open)), 'frank, kicked, must not get messages of the server');

  // Who is online is answered across processes: bob is connected to B only.
  const members = await api(`/servers/${guild.id}/members`, { token: owner.token });
  const status = (id) => members.find((m) => m.user_id === id)?.status;
  assert.equal(status(people.bob.id), 'online', 'bob, on B, is online as seen from A');
  assert.equal(status(people.carol.id), 'offline');
  for (const c of [alice, bob, dave, frank]) c.close();
});

test('a sign-in ended through one process closes its sockets on the other', async () => {
  const grace = people.grace;
  const socket = await live(procs.B.origin, grace.token, 'grace on B');
  const { api } = restOf.A;
  await api('/auth/refresh', { method: 'POST', body: { refresh_token: grace.refresh } });
  // The same refresh token again looks stolen: the sign-in ends everywhere.
  await assert.rejects(api('/auth/refresh', { method: 'POST', body: { refresh_token: grace.refresh } }), /401/);
  const closed = await socket.closed();
  assert.equal(closed.code, 4001);
});

test('signing out everywhere through one process closes every socket of the account on both', async () => {
  const { api } = restOf.A;
  const ivy = people.ivy;
  const second = await api('/auth/login', { method: 'POST', body: { username: ivy.name, password: 'correct horse 1' } });
  const onA = await live(procs.A.origin, ivy.token, 'ivy on A');
  const onB = await live(procs.B.origin, second.access_token, 'ivy again on B');
  await restOf.B.api('/auth/sessions', { method: 'DELETE', token: second.access_token });
  assert.equal((await onA.closed()).code, 4001);
  assert.equal((await onB.closed()).code, 4001);
  await assert.rejects(api('/auth/refresh', { method: 'POST', body: { refresh_token: ivy.refresh } }), /401/);
});

test("an account's frame budget is one across processes", async () => {
  const henry = people.henry;
  const { api } = restOf.A;
  const onB = await live(procs.B.origin, henry.token, 'henry on B');
  // A must know henry is on B before he spends there; until he is also on A, "online" as A
  // answers it can only come from B.
  const deadline = Date.now() + 20000;
  for (;;) {
    const members = await api(`/servers/${guild.id}/members`, { token: people.alice.token });
    if (members.find((m) => m.user_id === henry.id)?.status === 'online') break;
    assert.ok(Date.now() < deadline, 'A never saw henry online on B');
  }
  const onA = await live(procs.A.origin, henry.token, 'henry on A');
  const refused = (f) => f.op === 'error' && /too many frames/.test(f.error);
  // Spend the whole budget on A: unknown ops cost a frame each and are answered one by one.
  let start = onA.mark();
  for (let i = 0; i < 25; i++) onA.send({ op: 'no_such_op' });
  await onA.next(() => (onA.frames.slice(start).filter((f) => f.op === 'error').length >= 25 ? true : undefined), '25 answers');
  assert.ok(onA.frames.slice(start).some(refused), 'A refuses once the budget is spent');
  // A notice published by A after the spending reaches B after it too.
  start = onB.mark();
  await api(`/servers/${guild.id}`, { token: people.alice.token, method: 'PATCH', body: { name: guild.name } });
  await onB.next((f) => f.op === 'roles_changed', 'the notice', start);
  start = onB.mark();
  for (let i = 0; i < 10; i++) onB.send({ op: 'no_such_op' });
  await onB.next(() => (onB.frames.slice(start).filter((f) => f.op === 'error').length >= 10 ? true : undefined), '10 answers');
  assert.ok(onB.frames.slice(start).some(refused), 'B counts what A let through');
  onA.close();
  onB.close();
});

test("an account's cap on sockets is one across processes", async () => {
  const lena = people.lena;
  const bob = await live(procs.B.origin, people.bob.token, 'bob on B');
  const onA = [];
  for (let i = 0; i < 4; i++) onA.push(await live(procs.A.origin, lena.token, `lena ${i} on A`));
  // A notice published by A after the sockets opened reaches B after their count.
  const start = bob.mark();
  await restOf.A.api(`/servers/${guild.id}`, { token: people.alice.token, method: 'PATCH', body: { name: guild.name } });
  await bob.next((f) => f.op === 'roles_changed', 'the notice', start);
  const fifth = await live(procs.B.origin, lena.token, 'lena 4 on B');
  const sixth = new WebSocket(procs.B.origin.replace(/^http/, 'ws') + '/gateway');
  await new Promise((ok, fail) => {
    sixth.once('open', ok);
    sixth.once('error', fail);
  });
  const answer = new Promise((ok) => {
    sixth.on('message', (d) => JSON.parse(String(d)).op === 'ready' && ok('ready'));
    sixth.once('close', (code) => ok(code));
  });
  sixth.send(JSON.stringify({ op: 'auth', token: lena.token }));
  assert.equal(await answer, 1008, 'the sixth socket is turned away');
  sixth.close();
  for (const c of [bob, fifth, ...onA]) c.close();
});

test('a process killed outright loses no acknowledged message; its users go on through the other', async () => {
  const alice = await live(procs.A.origin, people.alice.token, 'alice on A');
  let kim = await live(procs.B.origin, people.kim.token, 'kim on B');
  await alice.subscribe(general);
  await kim.subscribe(general);
  let start = alice.mark();
  kim.send({ op: 'voice_join', channel_id: voice });
  const seated = (f) => f.op === 'voice_presence' && f.channel_id === voice && f.users.some((u) => u.user_id === people.kim.id);
  await alice.next(seated, "kim's voice seat", start);

  const acked = [];
  for (let i = 0; i < 10; i++) {
    const body = uniq(`before the crash ${i} `);
    const from = kim.mark();
    kim.send({ op: 'message', channel_id: general, body });
    const echo = await kim.next((f) => f.op === 'message' && f.message.body === body, 'the echo', from);
    acked.push(echo.message.id);
  }
  start = alice.mark();
  procs.B.child.kill('SIGKILL');
  await new Promise((ok) => procs.B.child.once('exit', ok));

  // Meanwhile alice writes on; kim will read it on his way back.
  const missed = uniq('while kim was away ');
  alice.send({ op: 'message', channel_id: general, body: missed });
  // B's users are given up by A once B falls silent: no voice seat or presence left behind.
  await alice.next((f) => f.op === 'presence' && f.user_id === people.kim.id && f.status === 'offline', 'kim offline', start);
  await alice.next((f) => f.op === 'voice_presence' && f.channel_id === voice && !seated(f), "kim's seat given up", start);

  kim = await live(procs.A.origin, people.kim.token, 'kim on A');
  await kim.subscribe(general);
  const history = await restOf.A.api(`/channels/${general}/messages?limit=100`, { token: people.kim.token });
  const ids = new Set(history.map((m) => m.id));
  for (const id of acked) assert.ok(ids.has(id), `acknowledged message ${id} kept`);
  assert.ok(history.some((m) => m.body === missed), 'what was said meanwhile is there to catch up on');
  start = kim.mark();
  const back = uniq('back ');
  alice.send({ op: 'message', channel_id: general, body: back });
  await kim.next((f) => f.op === 'message' && f.message.body === back, 'live messages again', start);
  alice.close();
  kim.close();
});

test('Redis unreachable at start stops the server with a clear error', async () => {
  const port = await freePort();
  const own = mkdtempSync(join(tmpdir(), 'tarnholm-lone-'));
  const run = spawnSync(SERVER_BIN, ['--listen', '127.0.0.1:0', '--data', own, '--bus', `redis://127.0.0.1:${port}`], {
    encoding: 'utf8',
    timeout: 20000,
  });
  rmSync(own, { recursive: true, force: true });
  assert.equal(run.status, 1, run.stderr);
  assert.match(run.stderr, /cannot reach Redis at 127\.0\.0\.1:\d+/);
});

test('a lost Redis is waited for and the server keeps serving meanwhile', async () => {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'tarnholm-redis-'));
  const redis = () => {
    const r = spawn('redis-server', ['--bind', '127.0.0.1', '--port', String(port), '--save', '', '--appendonly', 'no', '--dir', dir], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    return new Promise((ok, fail) => {
      let out = '';
      r.stdout.on('data', (d) => {
        out += d;
        if (/Ready to accept connections/.test(out)) ok(r);
      });
      r.once('exit', (code) => fail(new Error(`redis-server exited with ${code}: ${out}`)));
    });
  };
  let r = await redis();
  const own = mkdtempSync(join(tmpdir(), 'tarnholm-lone-'));
  const server = await startServer({ data: own, extraArgs: [...common, '--bus', `redis://127.0.0.1:${port}`] });
  try {
    const { registerUser, guildOf, api } = restClient(() => server.origin);
    const ivy = await registerUser(uniq('ivy'));
    const g = await guildOf(ivy);
    const ch = (await api(`/servers/${g.id}/channels`, { token: ivy.token })).find((c) => c.kind === 'text').id;
    const c = await live(server.origin, ivy.token, 'ivy');
    await c.subscribe(ch);
    const say = async (what) => {
      const body = uniq(`${what} `);
      const from = c.mark();
      c.send({ op: 'message', channel_id: ch, body });
      await c.next((f) => f.op === 'message' && f.message.body === body, `the echo ${what}`, from);
    };
    const w = waiter();
    server.child.stderr.on('data', () => w.changed());
    const inLog = (re, what) => w.until(() => (re.test(server.log()) ? true : undefined), what, () => `; log: ${server.log()}`);

    const voice = (await api(`/servers/${g.id}/channels`, { token: ivy.token })).find((x) => x.kind === 'voice').id;
    const voiceState = async (socket) => {
      const from = socket.mark();
      socket.send({ op: 'voice_state' });
      return (await socket.next((f) => f.op === 'voice_state', 'the voice state', from)).channels;
    };

    r.kill('SIGKILL');
    await inLog(/no link to Redis/, 'the lost link in the log');
    await say('while Redis is away');
    // A seat taken meanwhile is this process's own: closing the socket later gives it up.
    let from = c.mark();
    c.send({ op: 'voice_join', channel_id: voice });
    await c.next((f) => f.op === 'voice_presence' && f.users.some((u) => u.user_id === ivy.id), 'the seat', from);
    r = await redis();
    await inLog(/linked to Redis at .* again/, 'the link back in the log');
    await say('after Redis came back');
    c.close();
    await c.closed();
    const again = await live(server.origin, ivy.token, 'ivy again');
    // The close travels the bus: the seat is gone by the time the state is asked for, or its
    // departure follows.
    from = again.mark();
    if ((await voiceState(again))[voice]) {
      await again.next((f) => f.op === 'voice_presence' && f.channel_id === voice && !f.users.length, 'the seat given up', from);
    }
    again.close();
  } finally {
    await server.stop();
    r.kill('SIGKILL');
    rmSync(own, { recursive: true, force: true });
    rmSync(dir, { recursive: true, force: true });
  }
});
