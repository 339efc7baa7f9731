// Devices for key-manager tests: each device is its own copy of the client core and of this
// module (its own tokens, current manager and local store), all talking to one real reference
// server and one real MLS engine. Tests skip with the reason when the engine build or the server's
// MLS rows are missing; TARNHOLM_E2EE_REQUIRE=1 turns either into a failure (set by the full test
// run, which builds both first).
import { existsSync } from 'node:fs';
import { vi } from 'vitest';
import WebSocket from 'ws';
import type * as Core from '../../core/index';
import type * as E2ee from '../index';
import type { MlsEngine } from '../engine';
import type { GroupKeyManager, MlsDeliveryApi } from '../keyManager';
import { SERVER_BIN, makeDataDir, removeDataDir, startServer, type RunningServer } from '../../core/testing/server';
import { loadNodeEngine } from './engine';
import { SerialQueue } from '../queue';

export const PASSWORD = 'correct horse battery staple';

/** Web Storage over a map, so a device's store outlives its manager (a restart). */
export class MapStorage {
  readonly map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

export interface SentBatch {
  channelId: string;
  messages: { recipientId: string; kind: string; data: Uint8Array }[];
}

export interface Device {
  core: typeof Core;
  e2ee: typeof E2ee;
  account: Core.Account;
  storage: MapStorage;
  store: Core.LocalStore;
  /** every sendMlsMessages batch this device posted, in order */
  sent: SentBatch[];
  /** every warning its managers logged */
  warnings: unknown[][];
  /** the real REST rows, observed */
  api: MlsDeliveryApi;
  /** a manager over this device's store (a second call is a restart of the page) */
  load(): Promise<GroupKeyManager>;
}

export interface World {
  skipReason: string;
  server: RunningServer | null;
  /** a new device of a new user */
  newUser(name: string): Promise<Device>;
  /** a new device (fresh store, fresh identity) of a user who already exists */
  newDevice(of: Device): Promise<Device>;
  /** stops the server and starts it again on the same data and port */
  restartServer(): Promise<void>;
  stop(): Promise<void>;
}

let engine: Promise<MlsEngine | null> | null = null;
let engineReason = '';

async function sharedEngine(): Promise<MlsEngine | null> {
  if (!engine) {
    engine = loadNodeEngine().then(
      (e) => e,
      (e: unknown) => {
        engineReason = e instanceof Error ? e.message : String(e);
        return null;
      },
    );
  }
  return engine;
}

export async function startWorld(): Promise<World> {
  let skipReason = '';
  let server: RunningServer | null = null;
  let data = '';
  const eng = await sharedEngine();
  if (!eng) {
    skipReason = engineReason;
  } else if (!existsSync(SERVER_BIN)) {
    skipReason = `no server binary at ${SERVER_BIN} (build it first)`;
  } else {
    data = makeDataDir();
    server = await startServer(data);
    const probe = await fetch(server.origin + '/api/keys/packages/count').catch(() => null);
    // without a token a served row answers 401; 404/405 mean the row is not there yet
    if (!probe || probe.status === 404 || probe.status === 405) skipReason = 'the server has no MLS delivery rows yet';
  }
  if (skipReason && process.env.TARNHOLM_E2EE_REQUIRE === '1') {
    await server?.stop();
    if (data) removeDataDir(data);
    throw new Error('the key-manager suite cannot run: ' + skipReason);
  }
  let seq = 0;
  // Devices are made one at a time: a module reset while another device is still importing would
  // hand both the same core, and with it the same tokens.
  const making = new SerialQueue();

  function device(account: (core: typeof Core) => Promise<Core.Account>): Promise<Device> {
    return making.run(async () => {
      vi.stubEnv('VITE_SERVER_ORIGIN', server!.origin);
      vi.resetModules();
      const core = await import('../../core/index');
      const e2ee = await import('../index');
      e2ee.setEngineLoader(async () => eng!);
      return assemble(core, e2ee, await account(core));
    });
  }

  function assemble(core: typeof Core, e2ee: typeof E2ee, acc: Core.Account): Device {
    const storage = new MapStorage();
    const store = new core.LocalStore(storage, () => null);
    const sent: SentBatch[] = [];
    const warnings: unknown[][] = [];
    const api: MlsDeliveryApi = {
      ...e2ee.coreDeliveryApi,
      async sendMlsMessages(channelId, messages) {
        await core.sendMlsMessages(channelId, messages);
        sent.push({ channelId, messages: messages.map((m) => ({ ...m })) });
      },
    };
    return {
      core,
      e2ee,
      account: acc,
      storage,
      store,
      sent,
      warnings,
      api,
      load: () =>
        e2ee.GroupKeyManager.load(acc.id, { store, api, warn: (...args: unknown[]) => warnings.push(args) }),
    };
  }

  const world: World = {
    skipReason,
    server,
    async restartServer() {
      const port = server!.port;
      await server!.stop();
      server = await startServer(data, port);
      world.server = server;
    },
    newUser(name) {
      const username = `${name}${++seq}`;
      return device((core) => core.register(username, PASSWORD, name, null));
    },
    newDevice(of) {
      return device(async (core) => {
        const answer = await core.login(of.account.username, PASSWORD);
        if (typeof answer === 'string') throw new Error('unexpected second factor');
        return answer;
      });
    },
    async stop() {
      await server?.stop();
      if (data) removeDataDir(data);
      vi.unstubAllEnvs();
    },
  };
  return world;
}

export function skipUnless(world: World | null, ctx: { skip: (note?: string) => void }) {
  const reason = world ? world.skipReason : 'not started';
  if (reason) {
    console.warn('key-manager tests skipped: ' + reason);
    ctx.skip(reason);
  }
}

/** A server with members: `founder` creates it, every other device joins by invite. */
export async function guild(founder: Device, ...others: Device[]) {
  const created = await founder.core.createServer('Keep of ' + founder.account.display_name);
  for (const d of others) await join(founder, created.id, d);
  return created.id;
}

export async function join(founder: Device, serverId: string, d: Device) {
  const code = await founder.core.createInvite(serverId);
  await d.core.joinInvite(code);
}

export async function encryptedChannel(founder: Device, serverId: string, name = 'vault') {
  const ch = await founder.core.createChannel(serverId, { name, kind: 'text', e2ee: true });
  return ch.id;
}

/** A gateway connection of a device, subscribed to `channelId`, that collects the messages it sees. */
export async function chat(d: Device, channelId: string) {
  const g = new d.core.GatewayClient({ WebSocket: WebSocket as unknown as Core.SocketConstructor });
  const seen: Core.Message[] = [];
  let ready = false;
  g.onMessage = (m) => seen.push(m);
  g.onReady = () => (ready = true);
  g.subscribe(channelId);
  g.connect();
  await until('gateway ready', () => ready);
  return {
    seen,
    /** sends `text` encrypted as the screens do and waits for the server's echo */
    async send(text: string): Promise<Core.Message> {
      const out = d.e2ee.encryptOutgoing(channelId, text);
      if (!out.ok) throw new Error('encryption refused: ' + out.reason);
      const b64 = d.core.bytesToBase64(out.ciphertext);
      g.sendMessage(channelId, '', null, out.ciphertext);
      return until('echo', () => seen.find((m) => m.ciphertext === b64));
    },
    close: () => g.close(),
  };
}

export function until<T>(what: string, check: () => T | undefined | null | false, ms = 15_000): Promise<T> {
  return vi.waitFor(
    () => {
      const v = check();
      if (!v) throw new Error('still waiting for ' + what);
      return v;
    },
    { timeout: ms, interval: 20 },
  );
}

/** What a device shows for every message of the channel's history, oldest first. */
export async function shown(d: Device, channelId: string): Promise<string[]> {
  const newestFirst = await d.core.listMessages(channelId);
  return [...newestFirst].reverse().map((m) => d.e2ee.displayBody(channelId, m));
}
