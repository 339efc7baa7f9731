// The core against the real reference server: sign-in, refresh, the gateway echo, and a server
// restart in the middle of a session. Without a built server binary the suite fails: it has
// nothing to check otherwise.
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import WebSocket from 'ws';
import type * as Core from './index';
import { SERVER_BIN, makeDataDir, removeDataDir, startServer, type RunningServer } from './testing/server';

let server: RunningServer | null = null;
let data = '';
let core: typeof Core;

const password = 'correct horse battery staple';
const Socket = WebSocket as unknown as Core.SocketConstructor;

beforeAll(async () => {
  if (!existsSync(SERVER_BIN)) throw new Error(`no server binary at ${SERVER_BIN} (build it first)`);
  data = makeDataDir();
  server = await startServer(data);
  vi.stubEnv('VITE_SERVER_ORIGIN', server.origin);
  vi.resetModules();
  core = await import('./index');
  // Never talk to whatever else listens on the default origin.
  if (core.REST_BASE !== server.origin + '/api') throw new Error(`endpoints not redirected: ${core.REST_BASE}`);
}, 30_000);

afterAll(async () => {
  await server?.stop();
  if (data) removeDataDir(data);
  vi.unstubAllEnvs();
});

async function newUser(name: string): Promise<Core.Account> {
  core.clearSession();
  return core.register(name, password, name.toUpperCase(), null);
}

/** A gateway client whose socket records every frame it sends. */
function recordingGateway() {
  const sent: { op: string; channel_id?: string }[] = [];
  class Recording extends (WebSocket as unknown as new (url: string) => WebSocket) {
    override send(data: string) {
      sent.push(JSON.parse(data));
      super.send(data);
    }
  }
  const g = new core.GatewayClient({ WebSocket: Recording as unknown as Core.SocketConstructor });
  return { g, sent };
}

function until<T>(what: string, check: () => T | undefined | null | false, ms = 15_000): Promise<T> {
  return vi.waitFor(
    () => {
      const v = check();
      if (!v) throw new Error('still waiting for ' + what);
      return v;
    },
    { timeout: ms, interval: 20 },
  );
}

describe('against the reference server', () => {
  it('signs in, keeps the session, and reports the server text on a bad password', async () => {
    const account = await newUser('ann');
    expect(account.username).toBe('ann');
    core.clearSession();
    await expect(core.login('ann', 'wrong password')).rejects.toMatchObject({
      name: 'ApiError',
      status: 401,
      message: 'wrong username or password',
    });
    expect(core.hasSession()).toBe(false);
    const again = await core.login('ann', password);
    expect(typeof again).toBe('object');
    expect(core.hasSession()).toBe(true);
    const me = await core.getMe();
    expect(me).toMatchObject({ id: account.id, username: 'ann', display_name: 'ANN' });
  }, 60_000);

  it('refreshes an expiring token once, and recovers from a refused access token', async () => {
    await newUser('bodil');
    const firstAccess = core.getAccessToken()!;
    const firstRefresh = core.getRefreshToken()!;
    expect(core.tokenExpiry(firstAccess)).toBeGreaterThan(Date.now() / 1000);

    // An hour later the token is about to expire: one refresh, and the refresh token rotates.
    await core.ensureFreshSession(() => Date.now() + 3600_000);
    expect(core.getRefreshToken()).not.toBe(firstRefresh);

    // A token the server no longer accepts: 401, one refresh, one retry, success.
    const good = core.getAccessToken()!;
    const [h, p] = good.split('.');
    core.storeSession(`${h}.${p}.AAAA`, core.getRefreshToken()!);
    expect((await core.getMe()).username).toBe('bodil');
    expect(core.getAccessToken()).not.toContain('.AAAA');

    // The rotated-out refresh token is refused.
    const reuse = await fetch(core.REST_BASE + '/auth/refresh', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ refresh_token: firstRefresh }),
    });
    expect(reuse.status).toBe(401);

    // A refused refresh signs the user out.
    core.storeSession('x.y.z', 'not-a-refresh-token');
    await expect(core.getMe()).rejects.toMatchObject({ name: 'ApiError', status: 401 });
    expect(core.hasSession()).toBe(false);
  }, 60_000);

  it('echoes a sent message through the gateway into the message store', async () => {
    const me = await newUser('cyra');
    const created = await core.createServer('Iron Wolves');
    const channel = await core.createChannel(created.id, { name: 'general', kind: 'text' });
    core.useServerStore.getState().setServers(await core.listServers());
    core.useChannelStore
      .getState()
      .setGroups(core.groupChannels(await core.listChannels(created.id), await core.listCategories(created.id)));
    core.useMemberStore.getState().setMe(core.toCurrentUser(me));

    const g = new core.GatewayClient({ WebSocket: Socket });
    const uninstall = core.installGatewayHandlers(g, {
      hasFocus: () => true,
      notificationPermission: () => null,
      showNotification: () => {},
      focusWindow: () => {},
      signedOut: () => {},
    });
    let readies = 0;
    const ready = g.onReady;
    g.onReady = () => {
      readies++;
      ready();
    };
    try {
      g.subscribe(channel.id);
      g.connect();
      await until('ready', () => readies === 1);
      g.sendMessage(channel.id, 'for the pack');
      const list = await until('echo', () => core.useMessageStore.getState().byChannel[channel.id]);
      expect(list.map((m) => [m.body, m.authorId, m.authorRole])).toEqual([['for the pack', me.id, 'founder']]);
    } finally {
      g.close();
      uninstall();
    }
  }, 60_000);

  it('after a server restart every subscription is back before onReady, and a message sent during the outage arrives once', async () => {
    await newUser('dagny');
    const created = await core.createServer('Night Watch');
    const a = await core.createChannel(created.id, { name: 'alpha', kind: 'text' });
    const b = await core.createChannel(created.id, { name: 'beta', kind: 'text' });

    const { g, sent } = recordingGateway();
    const bodies: string[] = [];
    const status: boolean[] = [];
    let readyChecks: string[][] = [];
    g.onMessage = (m) => bodies.push(m.body);
    g.onStatus = (up) => status.push(up);
    g.onReady = () => {
      // what this connection has subscribed to by the time onReady runs
      const lastAuth = sent.map((f) => f.op).lastIndexOf('auth');
      readyChecks.push(
        sent
          .slice(lastAuth)
          .filter((f) => f.op === 'subscribe')
          .map((f) => f.channel_id!)
          .sort(),
      );
    };
    try {
      g.subscribe(a.id);
      g.connect();
      await until('first ready', () => readyChecks.length === 1);
      g.subscribe(b.id);
      g.sendMessage(a.id, 'before');
      await until('echo before the restart', () => bodies.includes('before'));

      const port = server!.port;
      await server!.stop();
      await until('the close', () => status.includes(false));
      g.sendMessage(b.id, 'during the outage');
      expect(g.queued).toHaveLength(1);
      server = await startServer(data, port);

      readyChecks = [];
      await until('ready after the restart', () => readyChecks.length === 1, 30_000);
      expect(readyChecks[0]).toEqual([a.id, b.id].sort());
      await until('the outage message', () => bodies.includes('during the outage'));
      // give a duplicate every chance to show up
      await new Promise((r) => setTimeout(r, 500));
      expect(bodies.filter((x) => x === 'during the outage')).toHaveLength(1);
      const stored = await core.listMessages(b.id);
      expect(stored.filter((m) => m.body === 'during the outage')).toHaveLength(1);
    } finally {
      g.close();
    }
  }, 60_000);
});
