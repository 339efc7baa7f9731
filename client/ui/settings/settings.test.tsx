// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { localStore, storeSession, useMemberStore, useTranslationTargetStore } from '../../core';
import { LanguageStore } from '../../core/i18n';
import de from '../../core/i18n/de.json';
import en from '../../core/i18n/en.json';
import { InPageDialogHost } from '../common/InPageDialog';
import { useInPageDialogs } from '../common/inPageDialog';
import {
  applyStoredAppearance,
  chatDimStart,
  chatFontStart,
  chatSizeStart,
  chooseChatFont,
  chooseTheme,
  FONT_STACKS,
  themeStart,
} from './appearance';
import { AlertsTab } from './AlertsTab';
import { acceleratorOf, InputModeFields } from './InputModeFields';
import { backupProblem } from './EncryptionTab';
import { LanguageTab } from './LanguageTab';
import { SecurityTab } from './SecurityTab';
import { SettingsDialog } from './SettingsDialog';
import { SETTINGS_TABS } from './tabs';

// The first render of a dialog loads its libraries; on a busy machine that alone can take seconds.
vi.setConfig({ testTimeout: 20000 });

const KEYS = ['tmh_theme', 'tmh_chat_size', 'tmh_chat_dim', 'tmh_chat_font', 'tmh_translate_to', 'tmh_notify'];
const root = () => document.documentElement;

beforeEach(() => {
  for (const k of KEYS) localStore.remove(k);
  root().removeAttribute('data-theme');
  root().removeAttribute('style');
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  useInPageDialogs.setState({ queue: [] });
});

/** Answers REST calls from a table of "METHOD /path" -> body, and records every call. */
function stubRest(answers: Record<string, unknown>) {
  storeSession('a.b.c', 'r');
  const calls: string[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const key = `${init.method ?? 'GET'} ${new URL(url).pathname.replace(/^\/api/, '')}`;
    calls.push(key + (init.body ? ' ' + init.body : ''));
    if (!(key in answers)) return new Response(JSON.stringify({ error: 'not stubbed: ' + key }), { status: 500 });
    const body = answers[key];
    return body instanceof Response ? body : new Response(JSON.stringify(body));
  });
  return calls;
}

describe('appearance start values', () => {
  const cases: [string, string | null, () => number | string, number | string][] = [
    ['size absent', null, () => chatSizeStart(localStore), 15],
    ['size not a number', 'abc', () => chatSizeStart(localStore), 15],
    ['size zero', '0', () => chatSizeStart(localStore), 15],
    ['size stored', '19', () => chatSizeStart(localStore), 19],
    ['dim absent', null, () => chatDimStart(localStore), 50],
    ['dim zero stays zero', '0', () => chatDimStart(localStore), 0],
    ['dim unreadable', 'lots', () => chatDimStart(localStore), 50],
    ['font absent', null, () => chatFontStart(localStore), 'sans'],
    ['theme absent', null, () => themeStart(localStore), 'baseline'],
  ];
  it.each(cases)('%s', (name, stored, read, expected) => {
    const key = name.startsWith('size') ? 'tmh_chat_size' : name.startsWith('dim') ? 'tmh_chat_dim' : name.startsWith('font') ? 'tmh_chat_font' : 'tmh_theme';
    if (stored !== null) localStore.set(key, stored);
    expect(read()).toBe(expected);
  });

  it('baseline removes both the attribute and the key; another theme sets both', () => {
    chooseTheme(localStore, root(), 'cosmic');
    expect([root().getAttribute('data-theme'), localStore.get('tmh_theme')]).toEqual(['cosmic', 'cosmic']);
    chooseTheme(localStore, root(), 'baseline');
    expect([root().getAttribute('data-theme'), localStore.get('tmh_theme')]).toEqual([null, null]);
  });

  it('a font key outside the table gets the first stack but is still stored', () => {
    chooseChatFont(localStore, root(), 'comic');
    expect(root().style.getPropertyValue('--chat-font-family')).toBe(FONT_STACKS.sans);
    expect(localStore.get('tmh_chat_font')).toBe('comic');
  });
});

describe('the before-paint script', () => {
  const storage = (values: Record<string, string>) => ({ getItem: (k: string) => values[k] ?? null });
  it('applies theme, size, dimming and a known font', () => {
    applyStoredAppearance(storage({ tmh_theme: 'retro', tmh_chat_size: '18', tmh_chat_dim: '20', tmh_chat_font: 'mono' }), root(), FONT_STACKS);
    expect(root().getAttribute('data-theme')).toBe('retro');
    expect(root().style.getPropertyValue('--chat-font-size')).toBe('18px');
    expect(root().style.getPropertyValue('--chat-dim')).toBe('0.2');
    expect(root().style.getPropertyValue('--chat-font-family')).toBe(FONT_STACKS.mono);
  });
  it('skips an unknown font and survives a storage that throws on one key', () => {
    const flaky = { getItem: (k: string) => { if (k === 'tmh_theme') throw new Error('denied'); return k === 'tmh_chat_font' ? 'comic' : k === 'tmh_chat_size' ? '13' : null; } };
    applyStoredAppearance(flaky, root(), FONT_STACKS);
    expect(root().hasAttribute('data-theme')).toBe(false);
    expect(root().style.getPropertyValue('--chat-font-family')).toBe('');
    expect(root().style.getPropertyValue('--chat-font-size')).toBe('13px');
  });
  it('runs the same when serialised, as the page head does', async () => {
    const { appearanceScript } = await import('./appearance');
    localStorage.setItem('tmh_theme', 'joker');
    new Function(appearanceScript())();
    expect(root().getAttribute('data-theme')).toBe('joker');
    localStorage.removeItem('tmh_theme');
  });
});

describe('settings dialog', () => {
  it('opens on the tab it was asked for and lists every tab in order', () => {
    stubRest({});
    render(<SettingsDialog tab="theme" onClose={() => {}} />);
    expect(screen.getAllByRole('tab').map((b) => b.getAttribute('data-tab'))).toEqual([...SETTINGS_TABS]);
    expect(screen.getByRole('tab', { selected: true }).getAttribute('data-tab')).toBe('theme');
    fireEvent.click(screen.getByText('Synthwave'));
    expect(root().getAttribute('data-theme')).toBe('synthwave');
    expect(screen.getByText('Synthwave').parentElement!.textContent).toContain(en['settings.active']);
  });
});

describe('backup checks', () => {
  const cases: [string, boolean, string, string, string | null][] = [
    ['no key manager yet', false, 'long enough!', 'long enough!', 'settings.engineNotReady'],
    ['seven characters, matching', true, 'seven77', 'seven77', 'settings.minChars'],
    ['eight characters, one differs', true, 'eight888', 'eight889', 'settings.passphrasesMismatch'],
    ['eight characters, matching', true, 'eight888', 'eight888', null],
  ];
  it.each(cases)('%s', (_n, manager, pass, confirm, expected) => {
    expect(backupProblem(manager, pass, confirm)).toBe(expected);
  });
});

describe('security tab', () => {
  it('confirm stays off for a five-character code or no password; cancel makes no request', async () => {
    const calls = stubRest({
      'GET /auth/me': { id: '1', username: 'ann', display_name: 'Ann', totp_enabled: false },
      'POST /auth/2fa/setup': { otpauth_url: 'otpauth://totp/Tarnholm:ann?secret=ABC&issuer=Tarnholm', secret: 'ABC' },
    });
    render(<SecurityTab />);
    await screen.findByRole('button', { name: en['twofa.enable'] });
    // recovery codes exist only for two-factor accounts, so there is nothing to renew yet
    expect(document.querySelector('[data-account-recovery]')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: en['twofa.enable'] }));
    const confirm = (await screen.findByRole('button', { name: en['twofa.confirmEnable'] })) as HTMLButtonElement;
    expect(screen.getByTestId('qr')).toBeTruthy();
    const code = screen.getByPlaceholderText(en['twofa.codePlaceholder']);
    const password = screen.getAllByPlaceholderText(en['twofa.passwordPlaceholder'])[0];
    const states: [string, string, boolean][] = [
      ['12345', 'pw', true],
      ['123456', '', true],
      [' 12345 ', 'pw', true],
      ['123456', 'pw', false],
    ];
    for (const [c, p, disabled] of states) {
      fireEvent.change(code, { target: { value: c } });
      fireEvent.change(password, { target: { value: p } });
      expect(confirm.disabled, `${c}/${p}`).toBe(disabled);
    }
    const before = calls.length;
    fireEvent.click(screen.getByRole('button', { name: en['twofa.cancel'] }));
    expect(document.querySelector('[data-twofa-state]')!.getAttribute('data-twofa-state')).toBe('off');
    expect(calls.length).toBe(before);
  });

  it('new recovery codes need the password and a confirmation; a refusal shows the server text', async () => {
    const calls = stubRest({
      'GET /auth/me': { id: '1', username: 'ann', display_name: 'Ann', totp_enabled: true },
      'POST /auth/recovery-codes': new Response(JSON.stringify({ error: 'wrong password' }), { status: 403 }),
    });
    render(
      <>
        <SecurityTab />
        <InPageDialogHost />
      </>,
    );
    await screen.findByText(en['twofa.enterPasswordToDisable']);
    const generate = screen.getByRole('button', { name: en['twofa.generateCodes'] }) as HTMLButtonElement;
    expect(generate.disabled).toBe(true);
    fireEvent.change(document.querySelector('input[name="recoveryPassword"]')!, { target: { value: 'nope' } });
    fireEvent.click(generate);
    await act(async () => {});
    fireEvent.click(within('[data-in-page-dialog]').getByRole('button', { name: en['twofa.generateCodes'] }));
    expect(await screen.findByText('wrong password')).toBeTruthy();
    expect(calls).toContain('POST /auth/recovery-codes {"password":"nope"}');
    expect(document.querySelector('[data-recovery-codes]')).toBeNull();
  });
});

describe('language tab', () => {
  it("choosing Don't translate clears the target and sends nothing; a language is kept on the server", async () => {
    const calls = stubRest({
      'GET /translate/languages': [],
      'PATCH /auth/me': { id: '1', username: 'ann', display_name: 'Ann', totp_enabled: false },
    });
    useMemberStore.getState().setMe({ id: '1', name: 'Ann', avatarUrl: null, status: 'online', role: 'member' });
    useTranslationTargetStore.getState().setTarget('de');
    render(<LanguageTab />);
    const select = document.querySelector('select[name="translateTo"]') as HTMLSelectElement;
    fireEvent.change(select, { target: { value: '' } });
    expect(localStore.get('tmh_translate_to')).toBeNull();
    fireEvent.change(select, { target: { value: 'fr' } });
    await waitFor(() => expect(calls.filter((c) => c.startsWith('PATCH'))).toHaveLength(1));
    expect(JSON.parse(calls.find((c) => c.startsWith('PATCH'))!.slice('PATCH /auth/me '.length)).preferred_language).toBe('fr');
    useMemberStore.getState().setMe(null);
  });

  it('the interface switches once the chosen catalogue is in; one that could not be fetched is reported', async () => {
    stubRest({ 'GET /translate/languages': [] });
    render(<LanguageTab />);
    fireEvent.change(document.querySelector('select[name="uiLanguage"]')!, { target: { value: 'de' } });
    // The first fetch of a catalogue under test includes its transform: slow on a loaded machine.
    expect(await screen.findByText(de['settings.interfaceLanguageHint'], {}, { timeout: 15000 })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => LanguageStore.setState({ failed: 'zh' }));
    expect(screen.getByRole('alert').textContent).toBe(de['settings.interfaceLanguageFailed']);
    await act(() => LanguageStore.getState().setLang('en'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText(en['settings.interfaceLanguageHint'])).toBeTruthy();
  });
});

describe('alerts tab', () => {
  it('with permission denied the switch stays off and says notifications are blocked; no host switches in a browser', async () => {
    vi.stubGlobal('Notification', { permission: 'denied', requestPermission: async () => 'denied' });
    render(<AlertsTab />);
    const toggle = screen.getByRole('switch', { name: new RegExp(en['settings.desktopNotifications']) });
    fireEvent.click(toggle);
    expect(await screen.findByText(en['settings.notificationsBlocked'])).toBeTruthy();
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    expect(localStore.get('tmh_notify')).toBeNull();
    expect(screen.queryByText(en['settings.pushToTalk'])).toBeNull();
    expect(screen.queryByText(en['settings.voiceOverlay'])).toBeNull();
  });
});

function within(selector: string) {
  const el = document.querySelector(selector) as HTMLElement;
  return { getByRole: (role: string, o: { name: string }) => screen.getAllByRole(role, o).find((b) => el.contains(b))! };
}

describe('input mode', () => {
  beforeEach(() => ['tmh_ptt', 'tmh_ptt_key', 'tmh_aud_sens'].forEach((k) => localStore.remove(k)));

  it.each([
    [{ key: 'F8', code: 'F8' }, 'F8'],
    [{ key: 'k', code: 'KeyK', ctrlKey: true }, 'Ctrl+K'],
    [{ key: '!', code: 'Digit1', shiftKey: true }, 'Shift+1'],
    [{ key: ' ', code: 'Space' }, 'Space'],
    [{ key: 'ä', code: 'Quote' }, 'Ä'],
    [{ key: 'Shift', code: 'ShiftLeft', shiftKey: true }, null],
    [{ key: 'Control', code: 'ControlLeft', ctrlKey: true }, null],
  ])('a press of %o names %s', (e, accel) => {
    expect(acceleratorOf({ ctrlKey: false, altKey: false, shiftKey: false, ...e })).toBe(accel);
  });

  it('switches to push-to-talk in a browser, takes a new key from a press, and keeps the sensitivity of voice activity', () => {
    render(<InputModeFields />);
    const sens = document.querySelector('input[name="inputSensitivity"]') as HTMLInputElement;
    fireEvent.change(sens, { target: { value: '35' } });
    expect(localStore.get('tmh_aud_sens')).toBe('35');
    expect(screen.getByText(en['settings.sensitivity'].replace('{value}', '35'))).toBeTruthy();

    fireEvent.click(document.querySelector('input[name="inputMode"][value="ptt"]')!);
    expect(localStore.get('tmh_ptt')).toBe('1');
    expect(document.querySelector('[data-ptt-key="F8"]')).not.toBeNull();
    expect(screen.getByText(en['settings.pttKeyBrowserHint'])).toBeTruthy();
    fireEvent.click(document.querySelector('[data-action="record-ptt-key"]')!);
    fireEvent.keyDown(window, { key: 'Shift', code: 'ShiftLeft', shiftKey: true }); // a modifier alone is not a key
    fireEvent.keyDown(window, { key: 'G', code: 'KeyG', shiftKey: true });
    expect(localStore.get('tmh_ptt_key')).toBe('Shift+G');
    expect(document.querySelector('[data-ptt-key="Shift+G"]')).not.toBeNull();
    // Escape while recording keeps the key.
    fireEvent.click(document.querySelector('[data-action="record-ptt-key"]')!);
    fireEvent.keyDown(window, { key: 'Escape', code: 'Escape' });
    expect(localStore.get('tmh_ptt_key')).toBe('Shift+G');

    fireEvent.click(document.querySelector('input[name="inputMode"][value="voice"]')!);
    expect(localStore.get('tmh_ptt')).toBeNull();
    expect((document.querySelector('input[name="inputSensitivity"]') as HTMLInputElement).value).toBe('35');
  });
});
