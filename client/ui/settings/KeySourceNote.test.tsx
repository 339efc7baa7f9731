// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import en from '../../core/i18n/en.json';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.resetModules();
});

const fill = (text: string, key: string) => text.replace('{key}', key);

// The alerts tab inside the host, whose bridge answers `key_source` with `now`; `push` plays the
// host's "key-source" event.
async function renderInHost(now: unknown) {
  let listener: ((payload: unknown) => void) | undefined;
  vi.stubGlobal('__HOST_BRIDGE__', {
    invoke: async (command: string) => (command === 'key_source' ? now : null),
    listen: (event: string, cb: (payload: unknown) => void) => {
      if (event === 'key-source') listener = cb;
      return () => {
        if (event === 'key-source') listener = undefined;
      };
    },
    emit: () => {},
  });
  const { AlertsTab } = await import('./AlertsTab');
  const view = render(<AlertsTab />);
  return {
    view,
    push: (payload: unknown) => act(() => listener!(payload)),
    listening: () => listener !== undefined,
  };
}

const lines = () => Array.from(document.querySelectorAll('[data-key-source] p')).map((p) => p.textContent);

it('says what the host listens with, as each case reads', async () => {
  const none = { ptt: null, commandPtt: null };
  const cases: [unknown, string[]][] = [
    [{ source: 'none', fallback: null, pending: false, triggers: none }, []],
    [{ source: 'x11', fallback: null, pending: false, triggers: none }, [en['settings.keySourceX11']]],
    [{ source: 'win32', fallback: null, pending: false, triggers: none }, [en['settings.keySourceWin32']]],
    [{ source: 'x11', fallback: 'unavailable', pending: false, triggers: none }, [en['settings.keySourceUnavailable']]],
    [{ source: 'x11', fallback: 'refused', pending: false, triggers: none }, [en['settings.keySourceRefused']]],
    [{ source: 'x11', fallback: 'gone', pending: false, triggers: none }, [en['settings.keySourceGone']]],
    [{ source: 'portal', fallback: null, pending: true, triggers: none },
      [en['settings.keySourcePortal'], en['settings.keySourcePending']]],
    [{ source: 'portal', fallback: null, pending: false, triggers: { ptt: 'Ctrl+Shift+F8', commandPtt: '<b>Q</b>' } },
      [en['settings.keySourcePortal'], fill(en['settings.keySourcePttKey'], 'Ctrl+Shift+F8'),
        fill(en['settings.keySourceCommandKey'], '<b>Q</b>')]],
  ];
  for (const [status, want] of cases) {
    const { view } = await renderInHost(status);
    await act(async () => {});
    expect(lines(), JSON.stringify(status)).toEqual(want);
    expect(document.querySelector('[data-key-source] b')).toBeNull();  // the desktop's text stays text
    view.unmount();
    cleanup();
    vi.resetModules();
  }
});

it('follows the host: the desktop confirms, then the portal goes away', async () => {
  const { push, listening, view } = await renderInHost({
    source: 'portal', fallback: null, pending: true, triggers: { ptt: null, commandPtt: null },
  });
  await act(async () => {});
  expect(lines()).toEqual([en['settings.keySourcePortal'], en['settings.keySourcePending']]);
  push({ source: 'portal', fallback: null, pending: false, triggers: { ptt: 'F8', commandPtt: null } });
  expect(lines()).toEqual([en['settings.keySourcePortal'], fill(en['settings.keySourcePttKey'], 'F8')]);
  push({ source: 'x11', fallback: 'gone', pending: false, triggers: { ptt: null, commandPtt: null } });
  expect(screen.getByRole('status').textContent).toBe(en['settings.keySourceGone']);
  push('garbage');
  expect(lines()).toEqual([en['settings.keySourceGone']]);
  view.unmount();
  await act(async () => {});
  expect(listening()).toBe(false);
});
