// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { KEY_PENDING_INVITE, clearSession, localStore, sessionStore } from '../../core';
import en from '../../core/i18n/en.json';
import { SignInScreen } from './SignInScreen';

type Call = { path: string; body: Record<string, unknown> };
let calls: Call[];
let answers: Record<string, () => Response>;
const json = (status: number, body: unknown) => () =>
  new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
const tokens = { access_token: 'a.b.c', refresh_token: 'r1', user: { id: 'u1', username: 'ana', display_name: 'Ana' } };

beforeEach(() => {
  calls = [];
  answers = {};
  clearSession();
  localStore.remove('tmh_translate_to');
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const path = new URL(url).pathname.replace(/^\/api/, '');
    calls.push({ path, body: init.body ? JSON.parse(String(init.body)) : {} });
    return (answers[path] ?? json(404, { error: 'not found' }))();
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const field = (placeholder: string) => screen.getByPlaceholderText(placeholder) as HTMLInputElement;
const type = (placeholder: string, value: string) => fireEvent.change(field(placeholder), { target: { value } });
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
async function click(name: string) {
  await act(async () => {
    fireEvent.click(button(name));
  });
}

function setup() {
  const navigate = vi.fn();
  render(<SignInScreen navigate={navigate} />);
  return navigate;
}

it('a two-factor answer stores no tokens and shows the code form; Verify waits for a code', async () => {
  answers['/auth/login'] = json(200, { twofa_required: true, challenge: 'ch-1' });
  answers['/auth/login/2fa'] = json(200, tokens);
  const navigate = setup();
  type(en['auth.usernamePlaceholder'], '  ana ');
  type(en['auth.passwordPlaceholder'], ' pw with spaces ');
  await click(en['auth.enterTarnholm']);
  expect(calls[0]).toEqual({ path: '/auth/login', body: { username: 'ana', password: ' pw with spaces ' } });
  expect(localStore.get('tmh_access')).toBeNull();
  expect(navigate).not.toHaveBeenCalled();
  screen.getByText(en['auth.subtitleTwofa']);
  expect(button(en['auth.verify']).disabled).toBe(true);
  type('123456', '   ');
  expect(button(en['auth.verify']).disabled).toBe(true);
  type('123456', ' 654321 ');
  await click(en['auth.verify']);
  expect(calls[1]).toEqual({ path: '/auth/login/2fa', body: { challenge: 'ch-1', code: '654321' } });
  expect(localStore.get('tmh_access')).toBe('a.b.c');
  expect(navigate).toHaveBeenCalledWith('/');
});

it('"Back" from the code form keeps the typed password', async () => {
  answers['/auth/login'] = json(200, { twofa_required: true, challenge: 'ch-1' });
  answers['/auth/login/2fa'] = json(401, { error: 'bad code' });
  setup();
  type(en['auth.usernamePlaceholder'], 'ana');
  type(en['auth.passwordPlaceholder'], 'secret-pw');
  await click(en['auth.enterTarnholm']);
  type('123456', '000000');
  await click(en['auth.verify']);
  screen.getByText('bad code');
  await click(en['auth.back']);
  expect(field(en['auth.passwordPlaceholder']).value).toBe('secret-pw');
  expect(screen.queryByText('bad code')).toBeNull();
});

it.each([
  ['with no display name and no language', '', '', 'ana', null],
  ['with both', 'Ana the Bold', 'de', 'Ana the Bold', 'de'],
])('registering %s', async (_, displayName, lang, sentName, sentLang) => {
  answers['/auth/register'] = json(200, tokens);
  const navigate = setup();
  await click(en['auth.createAnAccount']);
  type(en['auth.usernamePlaceholder'], ' ana ');
  type(en['auth.displayNamePlaceholder'], displayName);
  fireEvent.change(screen.getByRole('combobox'), { target: { value: lang } });
  type(en['auth.passwordPlaceholder'], 'pw12345678');
  await click(en['auth.createAccount']);
  expect(calls[0]!.body).toEqual({ username: 'ana', password: 'pw12345678', display_name: sentName, preferred_language: sentLang });
  expect(localStore.get('tmh_translate_to')).toBe(sentLang);
  expect(navigate).toHaveBeenCalledWith('/');
});

it('failures show the server text, else the form fallback; switching modes clears it but keeps the fields', async () => {
  answers['/auth/login'] = json(401, { error: 'invalid username or password' });
  answers['/auth/register'] = json(500, 'not json');
  setup();
  type(en['auth.usernamePlaceholder'], 'ana');
  type(en['auth.passwordPlaceholder'], 'pw');
  await click(en['auth.enterTarnholm']);
  screen.getByText('invalid username or password');
  await click(en['auth.createAnAccount']);
  expect(screen.queryByRole('alert')).toBeNull();
  expect(field(en['auth.usernamePlaceholder']).value).toBe('ana');
  expect(field(en['auth.passwordPlaceholder']).value).toBe('pw');
  await click(en['auth.createAccount']);
  screen.getByText('HTTP 500');
});

it('recovery: reset enables at 8 characters, then the sign-in form shows the notice with an empty password', async () => {
  answers['/auth/recover'] = () => new Response(null, { status: 204 });
  setup();
  type(en['auth.passwordPlaceholder'], 'old password');
  await click(en['auth.forgotPassword']);
  type(en['auth.usernamePlaceholder'], ' ana ');
  type(en['auth.recoveryCodePlaceholder'], ' abcd-efgh ');
  type(en['auth.newPasswordPlaceholder'], '1234567');
  expect(button(en['auth.resetPassword']).disabled).toBe(true);
  type(en['auth.newPasswordPlaceholder'], '12345678');
  expect(button(en['auth.resetPassword']).disabled).toBe(false);
  await click(en['auth.resetPassword']);
  expect(calls[0]).toEqual({ path: '/auth/recover', body: { username: 'ana', code: 'abcd-efgh', new_password: '12345678' } });
  screen.getByText(en['auth.passwordResetSuccess']);
  expect(field(en['auth.passwordPlaceholder']).value).toBe('');
  expect(localStore.get('tmh_access')).toBeNull();
});

it('says an invite is waiting when one was opened while signed out, and nothing otherwise', () => {
  sessionStore.remove(KEY_PENDING_INVITE);
  const { unmount } = render(<SignInScreen />);
  expect(screen.queryByText(en['auth.invitedNotice'])).toBeNull();
  unmount();
  sessionStore.set(KEY_PENDING_INVITE, 'abc123');
  render(<SignInScreen />);
  expect(screen.getByText(en['auth.invitedNotice'])).toBeTruthy();
  sessionStore.remove(KEY_PENDING_INVITE);
});

// The notice names the server when the invite still leads somewhere; a code the server does not
// know (revoked, expired, used up) keeps the general notice.
it.each([
  ['a usable invite', json(200, { code: 'abc123', server: { id: 's1', name: 'Iron <b>Wolves</b>', icon_url: null } }), 'Iron <b>Wolves</b>'],
  ['an unknown code', json(404, { error: 'invite not found' }), null],
  ['a busy server', json(429, { error: 'too many invite look-ups' }), null],
])('names the server of %s', async (_n, answer, name) => {
  sessionStore.set(KEY_PENDING_INVITE, ' abc123 ');
  answers['/invites/abc123'] = answer;
  await act(async () => {
    render(<SignInScreen />);
  });
  expect(calls.map((c) => c.path)).toContain('/invites/abc123');
  const notice = document.querySelector('[data-invite-notice]')!;
  expect(notice.textContent).toBe(name === null ? en['auth.invitedNotice'] : en['auth.invitedTo'].replace('{name}', name));
  // The name is text, never markup.
  expect(notice.querySelector('b')).toBeNull();
  sessionStore.remove(KEY_PENDING_INVITE);
});
