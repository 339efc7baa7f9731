// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import en from '../../core/i18n/en.json';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.resetModules();
});

async function openUserMenu() {
  const { TopBar } = await import('./TopBar');
  const { useMemberStore, useConversationStore } = await import('../../core');
  useMemberStore.getState().setMe({ id: 'u1', name: 'Ana', status: 'online', role: 'member' });
  useConversationStore.setState({ unread: { a: 70, b: 30 } });
  render(<TopBar />);
  const trigger = screen.getByTestId('user-menu');
  await act(async () => {
    fireEvent.pointerDown(trigger, { button: 0, pointerType: 'mouse' });
  });
  return Array.from(document.querySelectorAll('[role^="menuitem"]')).map((m) => m.textContent);
}

it('in a browser the user menu has no host items, and the badges read 99+', async () => {
  const items = await openUserMenu();
  expect(items).toEqual([en['menu.profile'], en['menu.settings'], en['menu.help'], en['menu.logout']]);
  expect(screen.getAllByTestId('unread-badge').map((b) => b.textContent)).toEqual(['99+', '99+']);
});

it('inside the host it adds push-to-talk and the overlay', async () => {
  vi.stubGlobal('__HOST_BRIDGE__', { invoke: async () => null, listen: async () => () => {}, emit: () => {} });
  const items = await openUserMenu();
  expect(items).toEqual([
    en['menu.profile'],
    en['menu.settings'],
    en['menu.help'],
    expect.stringContaining(en['menu.pushToTalk']),
    expect.stringContaining(en['menu.overlay']),
    en['menu.logout'],
  ]);
});

it('log-out asks first; declining keeps the session', async () => {
  await openUserMenu();
  const { useInPageDialogs } = await import('../common/inPageDialog');
  const { hasSession, storeSession } = await import('../../core');
  storeSession('access', 'refresh');
  await act(async () => {
    fireEvent.click(screen.getByRole('menuitem', { name: en['menu.logout'] }));
  });
  const asked = useInPageDialogs.getState().queue[0];
  expect(asked?.kind === 'confirm' && asked.message).toBe(en['menu.logoutConfirm']);
  await act(async () => {
    if (asked?.kind === 'confirm') asked.resolve(false);
  });
  expect(hasSession()).toBe(true);
});
