import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Call = [string, ...unknown[]];

// A stand-in for the host's __HOST_BRIDGE__ that records calls; the real one is exercised by
// the desktop tests under Xvfb.
function fakeHost(options: { refuse?: boolean; update?: unknown; listenThrows?: boolean } = {}) {
  const calls: Call[] = [];
  const listeners = new Map<string, (p: unknown) => void>();
  const bridge = {
    invoke: vi.fn(async (command: string, args?: unknown): Promise<unknown> => {
      calls.push(['invoke', command, args]);
      if (options.refuse) throw 'unsupported key: x';
      return null;
    }),
    listen: vi.fn((event: string, cb: (p: unknown) => void) => {
      if (options.listenThrows) throw new Error('no');
      listeners.set(event, cb);
      return () => {
        calls.push(['unlisten', event]);
        listeners.delete(event);
      };
    }),
    emit: vi.fn(async (event: string, payload: unknown) => {
      calls.push(['emit', event, payload]);
    }),
    updater: {
      check: vi.fn(async () => {
        calls.push(['check']);
        return options.update ?? null;
      }),
      downloadAndInstall: vi.fn(async (handle: number) => {
        calls.push(['install', handle]);
      }),
      restart: vi.fn(async () => {
        calls.push(['restart']);
        throw 'restart is not available';
      }),
    },
  };
  return { bridge, calls, listeners };
}

async function load(bridge?: unknown) {
  vi.resetModules();
  const g = globalThis as Record<string, unknown>;
  if (bridge) g.__HOST_BRIDGE__ = bridge;
  else delete g.__HOST_BRIDGE__;
  return import('./bridge');
}

const memory = new Map<string, string>();
beforeEach(() => {
  memory.clear();
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => memory.get(k) ?? null,
    setItem: (k: string, v: string) => void memory.set(k, v),
    removeItem: (k: string) => void memory.delete(k),
  });
});
afterEach(() => {
  delete (globalThis as Record<string, unknown>).__HOST_BRIDGE__;
  vi.unstubAllGlobals();
});

describe('outside the host', () => {
  it('is inert and resolves at once', async () => {
    const m = await load();
    expect(m.inHost).toBe(false);
    await expect(m.setPushToTalk(true)).resolves.toBeUndefined();
    await expect(m.setCommandPushToTalk(false)).resolves.toBeUndefined();
    await expect(m.setOverlayVisible(true)).resolves.toBeUndefined();
    await expect(m.publishVoiceOverlay(m.EMPTY_OVERLAY_PAYLOAD)).resolves.toBeUndefined();
    await expect(m.checkForUpdate()).resolves.toBeUndefined();
    const un = await m.onHostEvent('ptt', () => {});
    const un2 = await m.onVoiceOverlay(() => {});
    expect(() => (un(), un2())).not.toThrow();
    await expect(m.keySourceStatus()).resolves.toBeNull();
  });

  it('decides once at load: a bridge that appears later is not used', async () => {
    const m = await load();
    const { bridge, calls } = fakeHost();
    (globalThis as Record<string, unknown>).__HOST_BRIDGE__ = bridge;
    await m.setPushToTalk(true);
    expect(calls).toEqual([]);
  });
});

describe('inside the host', () => {
  it('maps each operation to its command with the stored or default key', async () => {
    const { bridge, calls } = fakeHost();
    const m = await load(bridge);
    expect(m.inHost).toBe(true);
    await m.setPushToTalk(true);
    memory.set('tmh_ptt_key', 'KeyV');
    await m.setPushToTalk(true);
    await m.setPushToTalk(true, 'F10');
    await m.setPushToTalk(false);
    memory.set('tmh_cmd_key', '');
    await m.setCommandPushToTalk(true);
    await m.setCommandPushToTalk(false);
    await m.setOverlayVisible(false);
    const payload = { room: 'Raid', talkers: [{ identity: 'u1', name: 'Ana', speaking: true, micOn: false }] };
    await m.publishVoiceOverlay(payload);
    expect(calls).toEqual([
      ['invoke', 'enable_ptt', { accel: 'F8' }],
      ['invoke', 'enable_ptt', { accel: 'KeyV' }],
      ['invoke', 'enable_ptt', { accel: 'F10' }],
      ['invoke', 'disable_ptt', undefined],
      ['invoke', 'enable_command_ptt', { accel: 'F9' }],
      ['invoke', 'disable_command_ptt', undefined],
      ['invoke', 'set_overlay', { visible: false }],
      ['emit', 'voice-overlay', payload],
    ]);
  });

  it('swallows refusals and failed listening', async () => {
    const { bridge } = fakeHost({ refuse: true, listenThrows: true });
    const m = await load(bridge);
    await expect(m.setPushToTalk(true, 'Ctrl+F8')).resolves.toBeUndefined();
    const un = await m.onHostEvent('ptt', () => {});
    expect(un).toBeTypeOf('function');
    expect(() => un()).not.toThrow();
  });

  it('delivers events and unsubscribes', async () => {
    const { bridge, calls, listeners } = fakeHost();
    const m = await load(bridge);
    const got: unknown[] = [];
    const un = await m.onVoiceOverlay((p) => got.push(p));
    listeners.get('voice-overlay')!({ room: null, talkers: [] });
    un();
    expect(got).toEqual([{ room: null, talkers: [] }]);
    expect(calls).toContainEqual(['unlisten', 'voice-overlay']);
  });

  it('reads the key source from the command and from its event, dropping malformed payloads', async () => {
    const { bridge, listeners } = fakeHost();
    const portal = { source: 'portal', fallback: null, pending: false, triggers: { ptt: 'Ctrl+F8', commandPtt: null } };
    bridge.invoke.mockImplementationOnce(async () => portal);
    const m = await load(bridge);
    await expect(m.keySourceStatus()).resolves.toEqual(portal);
    expect(bridge.invoke).toHaveBeenCalledWith('key_source');
    const got: unknown[] = [];
    await m.onKeySourceChange((s) => got.push(s));
    const cases: [unknown, unknown][] = [
      [{ source: 'x11', fallback: 'gone', pending: false, triggers: { ptt: null, commandPtt: null } },
        { source: 'x11', fallback: 'gone', pending: false, triggers: { ptt: null, commandPtt: null } }],
      // Unknown fallbacks, odd types and empty triggers read as nothing; extra keys are dropped.
      [{ source: 'portal', fallback: 'later', pending: 'yes', triggers: { ptt: '', commandPtt: 7 }, extra: 1 },
        { source: 'portal', fallback: null, pending: false, triggers: { ptt: null, commandPtt: null } }],
      [{ source: 'win32' }, { source: 'win32', fallback: null, pending: false, triggers: { ptt: null, commandPtt: null } }],
      [{ source: 'wayland' }, undefined],
      [null, undefined],
      ['portal', undefined],
    ];
    for (const [payload] of cases) listeners.get('key-source')!(payload);
    expect(got).toEqual(cases.map(([, want]) => want).filter((w) => w !== undefined));
    bridge.invoke.mockImplementationOnce(async () => {
      throw 'command key_source not found';
    });
    await expect(m.keySourceStatus()).resolves.toBeNull();
  });

  it('checkForUpdate installs only when an update comes back, then asks for a restart', async () => {
    const none = fakeHost();
    await (await load(none.bridge)).checkForUpdate();
    expect(none.calls).toEqual([['check']]);
    const some = fakeHost({ update: { version: '0.3.41', handle: 7 } });
    await expect((await load(some.bridge)).checkForUpdate()).resolves.toBeUndefined();
    expect(some.calls).toEqual([['check'], ['install', 7], ['restart']]);
  });
});
