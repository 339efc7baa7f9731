// Voice rights end when server rights end: a member sitting in a voice room of the real development
// media server, reached through the real server's /livekit pass-through, is removed or loses the
// right to publish within 3 s of each change made over REST, and the room token it held before
// opens nothing afterwards. Runs in a loopback-only network namespace like the voice suite.
import assert from 'node:assert/strict';
import { describe, test, before, after } from 'node:test';
import { inNamespace } from './lib/netns.mjs';

const NETNS_MARK = 'TARNHOLM_VOICE_RIGHTS_NETNS';

await inNamespace(import.meta.url, { mark: NETNS_MARK, name: 'voice rights in a loopback-only network namespace', timeout: 10 * 60_000 }, suite);

async function suite() {
  const { default: WebSocket } = await import('ws');
  const P = await import('@livekit/protocol');
  const { RoomServiceClient } = await import('livekit-server-sdk');
  const { startMediaServer } = await import('./lib/media.mjs');
  const { startServer } = await import('./lib/server.mjs');
  const { restClient, uniq } = await import('./lib/rest.mjs');

  let media;
  let server;
  let rooms;
  const { api, registerUser, guildOf } = restClient(() => server.origin);

  before(async () => {
    media = await startMediaServer();
    server = await startServer({
      extraArgs: ['--media-url', media.url, '--livekit-key', media.key],
      env: { TARNHOLM_LIVEKIT_SECRET: media.secret },
    });
    rooms = new RoomServiceClient(media.url, media.key, media.secret);
  });
  after(async () => {
    await server?.stop();
    await media?.stop();
  });

  /** Opens the signalling socket through the pass-through; resolves once joined, or with the refusal. */
  function connect(token) {
    return new Promise((ok) => {
      const ws = new WebSocket(`${server.origin.replace('http', 'ws')}/livekit/rtc?access_token=${token}&auto_subscribe=1&protocol=15`);
      ws.binaryType = 'nodebuffer';
      const seat = { ws, closed: false, messages: [] };
      ws.on('unexpected-response', (_req, res) => ok({ refused: res.statusCode }));
      ws.on('error', () => ok({ refused: 'error' }));
      ws.on('close', () => (seat.closed = true));
      ws.on('message', (data) => {
        const m = P.SignalResponse.fromBinary(new Uint8Array(data));
        seat.messages.push(m.message);
        if (m.message.case === 'join') ok(seat);
      });
    });
  }

  async function until(what, probe, timeout) {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      if (await probe()) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`not within ${timeout} ms: ${what}`);
  }

  const inRoom = async (room, identity) => (await rooms.listParticipants(room)).find((p) => p.identity === identity);

  const cases = [
    { name: 'ban', removed: true, change: (w) => api(`/servers/${w.guild.id}/bans`, { token: w.owner.token, method: 'POST', body: { user_id: w.member.id } }) },
    { name: 'kick', removed: true, change: (w) => api(`/servers/${w.guild.id}/members/${w.member.id}`, { token: w.owner.token, method: 'DELETE' }) },
    {
      name: 'mute (Send denied)',
      removed: false,
      change: (w) => api(`/channels/${w.voice.id}/overrides`, { token: w.owner.token, method: 'POST', body: { target_type: 'member', target_id: w.member.id, deny: 8192 } }),
    },
    {
      name: 'role loss hides the channel',
      removed: true,
      setup: async (w) => {
        w.role = await api(`/servers/${w.guild.id}/roles`, { token: w.owner.token, method: 'POST', body: { name: 'Voices' } });
        await api(`/servers/${w.guild.id}/members/${w.member.id}/roles`, { token: w.owner.token, method: 'POST', body: { role_id: w.role.id } });
        await api(`/channels/${w.voice.id}`, { token: w.owner.token, method: 'PATCH', body: { role_ids: [w.role.id] } });
      },
      change: (w) => api(`/servers/${w.guild.id}/members/${w.member.id}/roles/${w.role.id}`, { token: w.owner.token, method: 'DELETE' }),
    },
    { name: 'channel deleted', removed: true, change: (w) => api(`/channels/${w.voice.id}`, { token: w.owner.token, method: 'DELETE' }) },
  ];

  describe('voice rights follow server rights', () => {
    for (const c of cases) {
      test(c.name, async () => {
        const w = { owner: await registerUser(uniq('chief')), member: await registerUser(uniq('member')) };
        w.guild = await guildOf(w.owner, [w.member]);
        w.voice = await api(`/servers/${w.guild.id}/channels`, { token: w.owner.token, method: 'POST', body: { name: 'Hall', kind: 'voice' } });
        if (c.setup) await c.setup(w);
        const { token, can_publish } = await api(`/channels/${w.voice.id}/voice-token`, { token: w.member.token, method: 'POST' });
        assert.equal(can_publish, true);
        const seat = await connect(token);
        assert.ok(seat.ws, `joined: ${JSON.stringify(seat)}`);
        assert.equal((await inRoom(w.voice.id, w.member.id))?.permission?.canPublish, true);

        const changed = Date.now();
        await c.change(w);
        if (c.removed) {
          await until('the media connection ends', () => seat.closed, 3000);
          assert.equal(await inRoom(w.voice.id, w.member.id), undefined);
        } else {
          await until('publishing is taken away', async () => (await inRoom(w.voice.id, w.member.id))?.permission?.canPublish === false, 3000);
          assert.equal(seat.closed, false, 'a muted member stays to listen');
        }
        console.log(`${c.name}: effective after ${Date.now() - changed} ms`);
        // The token from before opens nothing now.
        const again = await connect(token);
        assert.equal(again.refused, 401, `the old token still joins (${c.name})`);
        seat.ws.close();
      });
    }
  });
}
