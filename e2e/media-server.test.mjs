// The development media server against hostile and administrative clients: requests and signal
// messages it cannot read, tokens it must refuse, a participant trying to rename itself or flood
// tracks, and the room service calls the reference server makes when rights change. Two
// participants on the native-core SDK keep talking throughout; after every hostile case the
// server still answers and one still hears the other.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { NATIVE_CLIENT_LINK, inNamespace } from './lib/netns.mjs';

await inNamespace(
  import.meta.url,
  { mark: 'TARNHOLM_MEDIA_NETNS', name: 'media server suite in a private network namespace', timeout: 6 * 60_000, setup: NATIVE_CLIENT_LINK },
  suite,
);

async function suite() {
  const P = await import('@livekit/protocol');
  const { AccessToken, RoomServiceClient } = await import('livekit-server-sdk');
  const { WebSocket } = await import('ws');
  const { startMediaServer } = await import('./lib/media.mjs');
  const { disposeBots, joinBot } = await import('./lib/rtcnode.mjs');

  const ROOM = 'hall';
  let media;
  let speaker;
  let listener;
  let rooms;

  async function token(identity, grant = {}, { name = identity, room = ROOM, ttl = '10m', secret = media.secret } = {}) {
    const at = new AccessToken(media.key, secret, { identity, name, ttl });
    at.addGrant({ roomJoin: true, room, ...grant });
    return at.toJwt();
  }

  /** A token signed by hand, for claims and headers the SDK would never write. */
  function handToken(header, claims, secret = media.secret) {
    const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
    const body = `${b64(header)}.${b64(claims)}`;
    const sig = header.alg === 'none' ? '' : createHmac('sha256', secret).update(body).digest('base64url');
    return `${body}.${sig}`;
  }
  const now = () => Math.floor(Date.now() / 1000);

  async function until(what, probe, timeout = 15_000) {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      last = await probe();
      if (last) return last;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.fail(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  }

  /** The server is alive, answers, and the listener is still hearing the speaker's tone. */
  async function stillServing(what) {
    assert.equal(media.child.exitCode, null, `${what}: the media server exited:\n${media.log().slice(-3000)}`);
    const res = await fetch(`${media.url}/healthz`);
    assert.equal(res.status, 200, `${what}: health check`);
    const loud = listener.heard.loud;
    await until(`${what}: the tone still arriving`, () => listener.heard.loud >= loud + 20);
  }

  /** One HTTP request written byte for byte; resolves with the status line (or '' if closed). */
  function rawRequest(text) {
    const { hostname, port } = new URL(media.url);
    return new Promise((ok) => {
      const s = net.connect(Number(port), hostname, () => s.write(text));
      let got = '';
      s.on('data', (d) => {
        got += d;
        if (got.includes('\r\n')) s.destroy();
      });
      s.on('error', () => {});
      s.on('close', () => ok(got.split('\r\n')[0]));
      setTimeout(() => s.destroy(), 3000);
    });
  }

  /** A signal connection driven by hand, with every response decoded. */
  async function rawSignal(tok) {
    const ws = new WebSocket(`${media.url.replace(/^http/, 'ws')}/rtc?access_token=${tok}`);
    const got = [];
    let closed = null;
    ws.on('message', (d) => got.push(P.SignalResponse.fromBinary(new Uint8Array(d)).message));
    ws.on('close', (code) => {
      closed = code;
    });
    ws.on('error', () => {});
    await until('the join response', () => got.find((m) => m.case === 'join') || closed !== null);
    const send = (kase, value) => ws.send(new P.SignalRequest({ message: { case: kase, value } }).toBinary());
    /** Sends a ping and waits for its pong: everything sent before it has been handled. */
    let pings = 0;
    const settle = async () => {
      const ts = BigInt(++pings);
      send('ping', ts);
      await until('the pong', () => got.some((m) => m.case === 'pong' && m.value === ts) || closed !== null);
    };
    return { ws, got, send, settle, closed: () => closed };
  }

  before(async () => {
    media = await startMediaServer();
    rooms = new RoomServiceClient(media.url, media.key, media.secret);
    speaker = await joinBot(media.url, await token('speaker'));
    listener = await joinBot(media.url, await token('listener'));
    await speaker.publishTone();
    await until('the listener hearing the tone', () => listener.heard.loud > 20, 30_000);
  });

  after(async () => {
    await speaker?.leave();
    await listener?.leave();
    await media?.stop();
    await disposeBots();
  });

  describe('hostile requests', () => {
    const httpCases = [
      ['an authority-form path', 'GET //x:99999 HTTP/1.1\r\nHost: m\r\n\r\n'],
      ['an authority-form path with a query', 'GET //x:99999/rtc?access_token=x HTTP/1.1\r\nHost: m\r\n\r\n'],
      ['a path that is no path', 'GET x:99999 HTTP/1.1\r\nHost: m\r\n\r\n'],
      ['a broken percent escape', 'GET /%zz/%%?%zz=%%&a HTTP/1.1\r\nHost: m\r\n\r\n'],
      ['an asterisk target', 'OPTIONS * HTTP/1.1\r\nHost: m\r\n\r\n'],
      ['an upgrade to an authority-form path', 'GET //x:99999 HTTP/1.1\r\nHost: m\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n'],
      ['an upgrade to a path that is no path', 'GET x:1 HTTP/1.1\r\nHost: m\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n'],
      ['an upgrade without a token', 'GET /rtc HTTP/1.1\r\nHost: m\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n'],
      ['an upgrade cut off half way', 'GET /rtc?access_token=abc HTTP/1.1\r\nHost: m\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n'],
      ['a header section that is too large', `GET /healthz HTTP/1.1\r\nHost: m\r\nX-Big: ${'a'.repeat(70_000)}\r\n\r\n`],
      ['a room service call with an endless body', `POST /twirp/livekit.RoomService/ListParticipants HTTP/1.1\r\nHost: m\r\nContent-Type: application/json\r\nAuthorization: Bearer x\r\nContent-Length: 10000000\r\n\r\n{"room":`],
      ['not HTTP at all', '\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n'],
    ];
    for (const [name, request] of httpCases) {
      test(`${name}: refused, and the server serves on`, async () => {
        const status = await rawRequest(request);
        assert.doesNotMatch(status, /^HTTP\/1\.1 (2\d\d|101)/, name);
        await stillServing(name);
      });
    }

    const badTokens = [
      ['a token signed with another secret', async () => token('mallory', {}, { secret: 'not-the-secret-not-the-secret-00' })],
      ['an unsigned token', async () => handToken({ alg: 'none', typ: 'JWT' }, { iss: media.key, sub: 'mallory', exp: now() + 600, video: { roomJoin: true, room: ROOM } })],
      ['an expired token', async () => handToken({ alg: 'HS256', typ: 'JWT' }, { iss: media.key, sub: 'mallory', exp: now() - 60, nbf: now() - 600, video: { roomJoin: true, room: ROOM } })],
      ['a token without an identity', async () => handToken({ alg: 'HS256', typ: 'JWT' }, { iss: media.key, exp: now() + 600, video: { roomJoin: true, room: ROOM } })],
      ['a token that grants no room', async () => handToken({ alg: 'HS256', typ: 'JWT' }, { iss: media.key, sub: 'mallory', exp: now() + 600, video: { roomJoin: true } })],
      ['a token of another key', async () => handToken({ alg: 'HS256', typ: 'JWT' }, { iss: 'other', sub: 'mallory', exp: now() + 600, video: { roomJoin: true, room: ROOM } })],
      ['not a token', async () => 'a.b.c'],
    ];
    for (const [name, make] of badTokens) {
      test(`signal connection with ${name}: refused`, async () => {
        const tok = await make();
        const ws = new WebSocket(`${media.url.replace(/^http/, 'ws')}/rtc?access_token=${encodeURIComponent(tok)}`);
        const status = await new Promise((ok) => {
          ws.on('unexpected-response', (_req, res) => ok(res.statusCode));
          ws.on('open', () => ok('open'));
          ws.on('error', () => ok('error'));
        });
        ws.terminate();
        assert.equal(status, 401, name);
        await stillServing(name);
      });
    }

    test('signal messages it cannot read are dropped; an oversized frame closes only that connection', async () => {
      const c = await rawSignal(await token('garbler'));
      c.ws.send(Buffer.from([0xff, 0xff, 0xff, 0xff, 0x0f, 0x01]));
      c.ws.send('not binary at all');
      c.send('trickle', new P.TrickleRequest({ candidateInit: '{not json', target: P.SignalTarget.PUBLISHER }));
      c.send('trickle', new P.TrickleRequest({ candidateInit: 'null', target: P.SignalTarget.SUBSCRIBER }));
      c.send('trickle', new P.TrickleRequest({ candidateInit: JSON.stringify({ candidate: 'candidate:x 1 udp 1 999.1.1.1 99999 typ host' }) }));
      c.send('offer', new P.SessionDescription({ type: 'offer', sdp: 'v=0\r\nm=audio nonsense\r\n' }));
      c.send('offer', new P.SessionDescription({ type: 'offer', sdp: '' }));
      c.send('answer', new P.SessionDescription({ type: 'answer', sdp: 'v=0\r\n' }));
      c.send('mute', new P.MuteTrackRequest({ sid: 'TR_nothing', muted: true }));
      await c.settle();
      assert.equal(c.closed(), null, 'the connection stays');
      await stillServing('unreadable signal messages');

      c.ws.send(Buffer.alloc(2 << 20));
      await until('the oversized frame closing the connection', () => c.closed() !== null);
      assert.equal(c.closed(), 1009);
      await stillServing('an oversized frame');
    });

    test('a participant cannot rename itself or change its metadata', async () => {
      const c = await rawSignal(await token('quiet', {}, { name: 'Quiet One' }));
      c.send('updateMetadata', new P.UpdateParticipantMetadata({ name: 'OWNER', metadata: '{"priority":true}', requestId: 7 }));
      await c.settle();
      const answer = c.got.find((m) => m.case === 'requestResponse');
      assert.equal(answer?.value.requestId, 7);
      assert.equal(answer.value.reason, P.RequestResponse_Reason.NOT_ALLOWED);
      const seen = (await rooms.listParticipants(ROOM)).find((p) => p.identity === 'quiet');
      assert.equal(seen.name, 'Quiet One');
      assert.equal(seen.metadata, '');
      assert.ok(
        !listener.room.remoteParticipants.get('quiet') || listener.room.remoteParticipants.get('quiet').name === 'Quiet One',
        'the others still see the name the token gave',
      );
      c.ws.close();
      await stillServing('a rename');
    });

    test('a participant publishes at most eight tracks', async () => {
      const c = await rawSignal(await token('flooder'));
      for (let i = 0; i < 40; i++) {
        c.send('addTrack', new P.AddTrackRequest({ cid: `t${i}`, name: 'x'.repeat(5000), type: P.TrackType.AUDIO, source: P.TrackSource.MICROPHONE }));
      }
      await c.settle();
      const published = c.got.filter((m) => m.case === 'trackPublished');
      assert.equal(published.length, 8);
      assert.ok(published.every((m) => m.value.track.name.length <= 128), 'track names are cut short');
      const seen = (await rooms.listParticipants(ROOM)).find((p) => p.identity === 'flooder');
      assert.equal(seen.tracks.length, 8);
      c.ws.close();
      await stillServing('a track flood');
    });

    test('a name longer than the cap is cut to it', async () => {
      const c = await rawSignal(await token('longname', {}, { name: 'N'.repeat(5000) }));
      const join = c.got.find((m) => m.case === 'join');
      assert.equal(join.value.participant.name.length, 128);
      c.ws.close();
      await stillServing('a long name');
    });
  });

  describe('room service', () => {
    const call = (method, body, { auth, type = 'application/json', httpMethod = 'POST' } = {}) =>
      fetch(`${media.url}/twirp/livekit.RoomService/${method}`, {
        method: httpMethod,
        headers: { 'content-type': type, ...(auth ? { authorization: `Bearer ${auth}` } : {}) },
        body: httpMethod === 'POST' ? (typeof body === 'string' ? body : JSON.stringify(body)) : undefined,
      }).then(async (r) => ({ status: r.status, body: await r.json().catch(() => null) }));
    const admin = (room = ROOM) => token('ops', { roomJoin: false, roomAdmin: true, room });

    const cases = [
      ['no token', async () => call('ListParticipants', { room: ROOM }), 401, 'unauthenticated'],
      ['a malformed token', async () => call('ListParticipants', { room: ROOM }, { auth: 'a.b.c' }), 401, 'unauthenticated'],
      ['a token signed with another secret', async () => call('ListParticipants', { room: ROOM }, { auth: await token('ops', { roomAdmin: true }, { secret: 'x'.repeat(32) }) }), 401, 'unauthenticated'],
      ['an unsigned admin token', async () => call('RemoveParticipant', { room: ROOM, identity: 'speaker' }, { auth: handToken({ alg: 'none' }, { iss: media.key, sub: 'ops', exp: now() + 60, video: { roomAdmin: true, room: ROOM } }) }), 401, 'unauthenticated'],
      ['an expired admin token', async () => call('RemoveParticipant', { room: ROOM, identity: 'speaker' }, { auth: handToken({ alg: 'HS256' }, { iss: media.key, sub: 'ops', exp: now() - 120, video: { roomAdmin: true, room: ROOM } }) }), 401, 'unauthenticated'],
      ['a join token', async () => call('RemoveParticipant', { room: ROOM, identity: 'speaker' }, { auth: await token('listener') }), 403, 'permission_denied'],
      ['admin of another room', async () => call('RemoveParticipant', { room: ROOM, identity: 'speaker' }, { auth: await admin('cellar') }), 403, 'permission_denied'],
      ['admin of no room', async () => call('UpdateParticipant', { room: ROOM, identity: 'speaker', permission: {} }, { auth: handToken({ alg: 'HS256' }, { iss: media.key, sub: 'ops', exp: now() + 60, video: { roomAdmin: true } }) }), 403, 'permission_denied'],
      ['room creation is not room administration', async () => call('RemoveParticipant', { room: ROOM, identity: 'speaker' }, { auth: await token('ops', { roomCreate: true }) }), 403, 'permission_denied'],
      ['an unknown method', async () => call('Explode', { room: ROOM }, { auth: await admin() }), 404, 'bad_route'],
      ['an inherited property as method', async () => call('constructor', { room: ROOM }, { auth: await admin() }), 404, 'bad_route'],
      ['GET', async () => call('ListParticipants', null, { auth: await admin(), httpMethod: 'GET' }), 405, 'bad_route'],
      ['a protobuf body', async () => call('ListParticipants', '\x0a\x04hall', { auth: await admin(), type: 'application/protobuf' }), 415, 'bad_route'],
      ['a body that is not JSON', async () => call('ListParticipants', '{"room":', { auth: await admin() }), 400, 'malformed'],
      ['a body of the wrong shape', async () => call('RemoveParticipant', { room: ROOM, identity: { $ne: 1 } }, { auth: await admin() }), 400, 'malformed'],
      ['no room', async () => call('ListParticipants', {}, { auth: await admin() }), 400, 'invalid_argument'],
      ['a body over the limit', async () => call('ListParticipants', { room: ROOM, pad: 'x'.repeat(100_000) }, { auth: await admin() }), 413, 'invalid_argument'],
      ['metadata over the limit', async () => call('UpdateParticipant', { room: ROOM, identity: 'speaker', metadata: 'm'.repeat(5000) }, { auth: await admin() }), 400, 'invalid_argument'],
      ['someone not in the room', async () => call('RemoveParticipant', { room: ROOM, identity: 'nobody' }, { auth: await admin() }), 404, 'not_found'],
    ];
    for (const [name, run, status, code] of cases) {
      test(`${name}: ${status} ${code}`, async () => {
        const res = await run();
        assert.equal(res.status, status, `${name}: ${JSON.stringify(res.body)}`);
        assert.equal(res.body?.code, code);
        await stillServing(name);
      });
    }

    test('listing the room through the server SDK', async () => {
      const ids = (await rooms.listParticipants(ROOM)).map((p) => p.identity).sort();
      assert.deepEqual(ids, ['listener', 'speaker']);
      assert.deepEqual(await rooms.listParticipants('nowhere'), []);
    });

    test('taking the publish right stops the forwarding and refuses new tracks; giving it back lets them publish', async () => {
      const info = await rooms.updateParticipant(ROOM, 'speaker', { permission: { canPublish: false, canSubscribe: true, canPublishData: true } });
      assert.equal(info.permission.canPublish, false);
      assert.equal(info.tracks.length, 0);
      await until('the listener seeing the track go', () => listener.events.some((e) => e.name === 'trackUnpublished'));
      const loud = listener.heard.loud;
      await new Promise((r) => setTimeout(r, 1000));
      assert.ok(listener.heard.loud - loud < 10, 'no more tone reaches the listener');

      // A participant without the right asking for a track is not answered with one.
      const c = await rawSignal(await token('gagged'));
      await rooms.updateParticipant(ROOM, 'gagged', { permission: { canSubscribe: true } });
      await until('the permission reaching the participant', () =>
        c.got.some((m) => m.case === 'update' && m.value.participants.some((p) => p.identity === 'gagged' && p.permission?.canPublish === false)),
      );
      c.send('addTrack', new P.AddTrackRequest({ cid: 'mic', type: P.TrackType.AUDIO, source: P.TrackSource.MICROPHONE }));
      await c.settle();
      assert.ok(!c.got.some((m) => m.case === 'trackPublished'));
      c.ws.close();

      await rooms.updateParticipant(ROOM, 'speaker', { permission: { canPublish: true, canSubscribe: true, canPublishData: true } });
      await speaker.publishTone();
      await until('the tone again', () => listener.heard.loud > loud + 20, 20_000);
    });

    test('removing a participant disconnects it at once; its earlier token no longer joins', async () => {
      const oldToken = await token('speaker');
      await new Promise((r) => setTimeout(r, 1100));
      const started = Date.now();
      await rooms.removeParticipant(ROOM, 'speaker', { revokeTokenTs: BigInt(now()) });
      await until('the speaker disconnected', () => speaker.events.some((e) => e.name === 'disconnected'), 3000);
      await until('the listener seeing the speaker leave', () =>
        listener.events.some((e) => e.name === 'participantDisconnected' && e.identity === 'speaker'), 3000);
      assert.ok(Date.now() - started < 3000);
      const ws = new WebSocket(`${media.url.replace(/^http/, 'ws')}/rtc?access_token=${oldToken}`);
      const status = await new Promise((ok) => {
        ws.on('unexpected-response', (_req, res) => ok(res.statusCode));
        ws.on('open', () => ok('open'));
        ws.on('error', () => ok('error'));
      });
      ws.terminate();
      assert.equal(status, 401);
      // A token made after the removal joins again.
      await speaker.leave();
      speaker = await joinBot(media.url, await token('speaker'));
      await speaker.publishTone();
      const loud = listener.heard.loud;
      await until('the tone after rejoining', () => listener.heard.loud > loud + 20, 20_000);
    });

    test('closing the room disconnects everybody in it', async () => {
      await rooms.deleteRoom(ROOM);
      await until('both disconnected', () =>
        [speaker, listener].every((b) => b.events.some((e) => e.name === 'disconnected')), 3000);
      assert.deepEqual(await rooms.listParticipants(ROOM), []);
    });
  });
}
