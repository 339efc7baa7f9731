// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { useServerStore } from '../../core';
import en from '../../core/i18n/en.json';
import { WelcomeDialog } from './WelcomeDialog';

let calls: { method: string; path: string; body: unknown }[];
let me: Record<string, unknown>;
const reply = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'content-type': 'application/json' } });

beforeEach(() => {
  calls = [];
  me = { id: 'u1', username: 'ana', display_name: 'Ana', totp_enabled: false };
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const path = new URL(url).pathname.replace(/^\/api/, '');
    calls.push({ method: init.method ?? 'GET', path, body: init.body ? JSON.parse(String(init.body)) : null });
    if (path === '/auth/me') return reply(me);
    if (path === '/auth/2fa/setup') return reply({ otpauth_url: 'otpauth://totp/Tarnholm:ana?secret=ABC', secret: 'ABC' });
    if (path.startsWith('/invites/')) return reply({ server_id: 's9' });
    if (path === '/servers') return reply([{ id: 's1', name: 'One', owner_id: 'x' }, { id: 's9', name: 'Nine', owner_id: 'x' }]);
    return new Response('{}', { status: 404 });
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

async function flush() {
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
}
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
async function click(name: string) {
  await act(async () => {
    fireEvent.click(button(name));
  });
  await flush();
}

it('offers two-factor first; its confirm stays disabled for a five-digit code', async () => {
  render(<WelcomeDialog onClose={() => {}} />);
  await flush();
  screen.getByText(en['welcome.titleSecure']);
  await click(en['welcome.setUpTwofa']);
  screen.getByTestId('qr');
  const code = screen.getByPlaceholderText('123456');
  const password = screen.getByPlaceholderText(en['welcome.passwordPlaceholder']);
  fireEvent.change(password, { target: { value: 'pw' } });
  fireEvent.change(code, { target: { value: '12345' } });
  expect(button(en['welcome.confirmEnable']).disabled).toBe(true);
  fireEvent.change(code, { target: { value: '123456' } });
  expect(button(en['welcome.confirmEnable']).disabled).toBe(false);
});

it('skips to the choice when two-factor is on, and joins with the code of a pasted link', async () => {
  me.totp_enabled = true;
  const onClose = vi.fn();
  render(<WelcomeDialog onClose={onClose} />);
  await flush();
  screen.getByText(en['welcome.title']);
  await act(async () => {
    fireEvent.click(document.querySelector('[data-choice="join"]')!);
  });
  fireEvent.change(screen.getByPlaceholderText(en['welcome.invitePlaceholder']), {
    target: { value: ' https://chat.example.org/?ref=a&invite=XyZ42&x=1 ' },
  });
  await click(en['welcome.joinServer']);
  expect(calls.filter((c) => c.method === 'POST').map((c) => c.path)).toEqual(['/invites/XyZ42']);
  expect(useServerStore.getState().activeServerId).toBe('s9');
  expect(onClose).toHaveBeenCalled();
});
