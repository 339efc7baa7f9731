// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Permission, useMemberStore, useServerStore, type Category, type Channel, type ChannelFields, type MemberPermissions, type Role } from '../../core';
import { loadCatalogue, translateIn } from '../../core/i18n';
import en from '../../core/i18n/en.json';
import { InPageDialogHost } from '../common/InPageDialog';
import { useInPageDialogs } from '../common/inPageDialog';
import { ServerSettingsDialog, visibleTabs } from './ServerSettingsDialog';
import { emojiName } from './emojiRules';
import { SERVER_TEMPLATES, applyTemplate, localiseTemplate, templateCounts, type TemplateApi } from './templates';

// Rendering dialogs in jsdom is slow on a busy machine; the limit only guards against a hang.
vi.setConfig({ testTimeout: 30000 });

describe('tabs follow the rights', () => {
  it.each([
    ['nothing loaded', null, ['members']],
    ['a role manager', { owner: false, permissions: Permission.MANAGE_ROLES }, ['roles', 'members']],
    ['a role manager who invites', { owner: false, permissions: Permission.MANAGE_ROLES | Permission.CREATE_INVITE }, ['roles', 'members', 'invite']],
    ['a server manager', { owner: false, permissions: Permission.MANAGE_SERVER }, ['profile', 'members', 'emoji', 'tickets']],
    ['a channel manager', { owner: false, permissions: Permission.MANAGE_CHANNELS }, ['templates', 'members']],
    ['an administrator', { owner: false, permissions: Permission.ADMINISTRATOR }, ['profile', 'templates', 'roles', 'members', 'emoji', 'invite', 'tickets']],
    ['the owner', { owner: true, permissions: 0 }, ['profile', 'templates', 'roles', 'members', 'emoji', 'invite', 'tickets']],
  ] as const)('%s', (_, perms, expected) => {
    expect(visibleTabs(perms).map((t) => t.id)).toEqual(expected);
  });
});

describe('templates', () => {
  function fakeServer(channels: string[]) {
    const cats: Category[] = [];
    const chans: Channel[] = channels.map((name, i) => ({ id: 'c' + i, name, kind: 'text', position: i }));
    const created: ChannelFields[] = [];
    const api: TemplateApi = {
      listCategories: async () => [...cats],
      listChannels: async () => [...chans],
      createCategory: async (_, name) => {
        const c = { id: 'k' + cats.length, name, position: cats.length };
        cats.push(c);
        return c;
      },
      createChannel: async (_, fields) => {
        created.push(fields);
        const c = { id: 'n' + chans.length, name: fields.name, kind: fields.kind, position: chans.length };
        chans.push(c);
        return c;
      },
    };
    return { api, created };
  }

  it('counts what each template holds', () => {
    expect(SERVER_TEMPLATES.map((t) => [t.id, templateCounts(t)])).toEqual([
      ['basic-guild', { categories: 4, channels: 14 }],
      ['enterprise', { categories: 5, channels: 23 }],
    ]);
  });

  it('a second run adds nothing and skips all fourteen; an existing "General" is kept', async () => {
    const { api, created } = fakeServer(['General']);
    const basic = SERVER_TEMPLATES[0];
    expect(await applyTemplate(api, 's1', basic)).toEqual({ categories: 4, channels: 13, skipped: 1 });
    expect(created.some((c) => c.name === 'general')).toBe(false);
    expect(created.find((c) => c.name === 'announcements')).toMatchObject({ announcement: true, kind: 'text' });
    expect(await applyTemplate(api, 's1', basic)).toEqual({ categories: 0, channels: 0, skipped: 14 });
    const { api: fresh, created: made } = fakeServer([]);
    await loadCatalogue('de');
    await applyTemplate(fresh, 's1', localiseTemplate(SERVER_TEMPLATES[1], (k) => translateIn('de', k)));
    expect(made.find((c) => c.name === 'Kommando')).toMatchObject({ kind: 'voice', priority: true });
  });

  it('is made in the words of the admin who applies it; text channels keep their names', async () => {
    await loadCatalogue('de');
    const de = localiseTemplate(SERVER_TEMPLATES[0], (k) => translateIn('de', k));
    expect(de.name).toBe('Basis-Gilde');
    expect(de.categories.map((c) => c.name)).toEqual(['📣 Informationen', '💬 Allgemein', '⚔️ Events', '🔊 Sprachkanäle']);
    expect(de.categories[3].channels.map((c) => c.name)).toEqual(['Lobby', 'Trupp 1', 'Trupp 2', 'AFK']);
    expect(de.categories[1].channels.map((c) => c.name)).toEqual(['general', 'off-topic', 'memes', 'bot-commands']);
    expect(templateCounts(de)).toEqual(templateCounts(SERVER_TEMPLATES[0]));
  });

  it('a category that cannot be made leaves its channels without one', async () => {
    const { api, created } = fakeServer([]);
    api.createCategory = async () => {
      throw new Error('no');
    };
    expect(await applyTemplate(api, 's1', SERVER_TEMPLATES[0])).toEqual({ categories: 0, channels: 14, skipped: 0 });
    expect(created.every((c) => c.category_id === null)).toBe(true);
  });
});

it.each([
  ['Party_Parrot', 'party_parrot'],
  ['  gg  ', 'gg'],
  ['x', null],
  ['a'.repeat(33), null],
  ['no-dash', null],
])('emoji name %j -> %j', (raw, expected) => {
  expect(emojiName(raw)).toBe(expected);
});

// ---------------------------------------------------------------- the dialog against a scripted server

const roleList = (): Role[] => [
  { id: 'ev', name: '@everyone', permissions: 0, color: null, hoist: false, position: 0, is_everyone: true },
  { id: 'r1', name: 'Recruit', permissions: 0, color: null, hoist: false, position: 1, is_everyone: false },
  { id: 'r2', name: 'Officer', permissions: Permission.KICK_MEMBERS, color: null, hoist: false, position: 2, is_everyone: false },
  { id: 'r3', name: 'Captain', permissions: Permission.MANAGE_ROLES, color: null, hoist: false, position: 3, is_everyone: false },
  { id: 'r4', name: 'Warlord', permissions: 0, color: null, hoist: false, position: 4, is_everyone: false },
  { id: 'r5', name: 'King', permissions: 0, color: null, hoist: false, position: 5, is_everyone: false },
];
const memberList = [
  { user_id: 'me', username: 'me', display_name: 'Me', role_ids: ['r3'], roles: ['Captain', '@everyone'] },
  { user_id: 'o', username: 'olaf', display_name: 'Olaf', role_ids: [], roles: ['@everyone'] },
  { user_id: 'peer', username: 'peer', display_name: 'Peer', role_ids: ['r3'], roles: ['Captain', '@everyone'] },
  { user_id: 'low', username: 'low', display_name: 'Low', role_ids: ['r1'], roles: ['Recruit', '@everyone'] },
];

let sent: { method: string; path: string; body: unknown }[];
beforeEach(() => {
  sent = [];
  useInPageDialogs.setState({ queue: [] });
  useServerStore.getState().setServers([{ id: 's1', name: 'Keep', owner_id: 'o' }]);
  useServerStore.getState().setActiveServer('s1');
  useMemberStore.getState().setMe({ id: 'me', name: 'Me', status: 'online', role: 'member' });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const path = new URL(url).pathname.replace(/^\/api/, '');
    const method = init.method ?? 'GET';
    if (method !== 'GET') sent.push({ method, path, body: init.body ? JSON.parse(String(init.body)) : null });
    if (method === 'GET' && path.endsWith('/roles')) return new Response(JSON.stringify(roleList()), { status: 200 });
    if (method === 'GET' && path.endsWith('/members')) return new Response(JSON.stringify(memberList), { status: 200 });
    if (method === 'GET') return new Response('[]', { status: 200 });
    return new Response(null, { status: 204 });
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

async function openTab(perms: MemberPermissions, tab: string) {
  useServerStore.getState().setPerms(perms);
  render(<><ServerSettingsDialog onClose={() => {}} /><InPageDialogHost /></>);
  fireEvent.click(document.querySelector(`[data-tab="${tab}"]`)!);
  await settle();
}

describe('roles tab', () => {
  const manageable = () =>
    Array.from(document.querySelectorAll('[data-role-row]')).map((r) => `${r.getAttribute('data-role-row')}:${r.getAttribute('data-manageable')}`);

  it.each([
    ['a captain (position 3) manages only the roles below', { owner: false, permissions: Permission.MANAGE_ROLES }, ['King:false', 'Warlord:false', 'Captain:false', 'Officer:true', 'Recruit:true', '@everyone:true']],
    ['the owner manages every role', { owner: true, permissions: 0 }, ['King:true', 'Warlord:true', 'Captain:true', 'Officer:true', 'Recruit:true', '@everyone:true']],
  ] as const)('%s', async (_, perms, expected) => {
    await openTab(perms, 'roles');
    expect(manageable()).toEqual(expected);
  });

  it('moving the third of five roles up sends 5, 4, 3, 2, 1 for the new order', async () => {
    await openTab({ owner: true, permissions: 0 }, 'roles');
    const up = document.querySelector('[data-role-row="Captain"]')!.querySelector(`[aria-label="${en['serverSettings.moveUp']}"]`)!;
    fireEvent.click(up);
    await settle();
    expect(sent).toEqual([
      {
        method: 'POST',
        path: '/servers/s1/roles/reorder',
        body: { roles: [{ id: 'r5', position: 5 }, { id: 'r3', position: 4 }, { id: 'r4', position: 3 }, { id: 'r2', position: 2 }, { id: 'r1', position: 1 }] },
      },
    ]);
  });

  it('ticking Administrator locks the other boxes and saving keeps the bits underneath', async () => {
    await openTab({ owner: true, permissions: 0 }, 'roles');
    const row = document.querySelector('[data-role-row="Officer"]')!;
    const box = (label: string) => row.querySelector(`[data-perm="${label}"] input`) as HTMLInputElement;
    fireEvent.click(box('ADMINISTRATOR'));
    expect(box('BAN_MEMBERS').checked).toBe(true);
    expect(box('BAN_MEMBERS').disabled).toBe(true);
    fireEvent.click(row.querySelector('[data-action="save-role"]')!);
    await settle();
    expect(sent[0]).toMatchObject({ method: 'PATCH', path: '/servers/s1/roles/r2', body: { name: 'Officer', permissions: Permission.KICK_MEMBERS | Permission.ADMINISTRATOR } });
  });

  it('the rank ladder asks first, then creates the presets hoisted in order', async () => {
    await openTab({ owner: true, permissions: 0 }, 'roles');
    fireEvent.click(document.querySelector('[data-action="rank-ladder"]')!);
    await settle();
    fireEvent.click(document.querySelector('[data-in-page-dialog] button[type="submit"]')!);
    await settle();
    await settle();
    const made = sent.filter((s) => s.path === '/servers/s1/roles').map((s) => s.body as { name: string; hoist: boolean });
    expect(made.map((r) => r.name)).toEqual(['👑 Leader', '🎖️ Vice Leader', '⭐ Officer', '⚔️ Veteran', '🔹 Member', '🛡️ Recruit']);
    expect(made.every((r) => r.hoist)).toBe(true);
  });
});

describe('members tab', () => {
  const actions = () =>
    Array.from(document.querySelectorAll('[data-member-row]')).map((r) => {
      const parts = [r.getAttribute('data-member-row')];
      if (r.querySelector('select[name="giveRole"]')) parts.push('give');
      if (r.querySelector('[data-action="kick"]')) parts.push('kick');
      if (r.querySelector('[data-action="ban"]')) parts.push('ban');
      return parts.join(' ');
    });

  it.each([
    ['a captain with every right acts only on members ranked below', { owner: false, permissions: Permission.ADMINISTRATOR }, ['Me', 'Olaf', 'Peer', 'Low give kick ban']],
    ['a captain who may only kick', { owner: false, permissions: Permission.KICK_MEMBERS }, ['Me', 'Olaf', 'Peer', 'Low kick']],
  ] as const)('%s', async (_, perms, expected) => {
    await openTab(perms, 'members');
    expect(actions()).toEqual(expected);
  });

  it('offers only the roles below the user, highest first', async () => {
    await openTab({ owner: false, permissions: Permission.ADMINISTRATOR }, 'members');
    const options = Array.from(document.querySelectorAll('[data-member-row="Low"] select option')).map((o) => o.textContent);
    expect(options).toEqual([en['serverSettings.addRoleOption'], 'Officer', 'Recruit']);
  });
});

it('deleting the server needs its exact name; a mismatch deletes nothing', async () => {
  await openTab({ owner: true, permissions: 0 }, 'profile');
  fireEvent.click(document.querySelector('[data-action="delete-server"]')!);
  await settle();
  fireEvent.change(document.querySelector('[data-in-page-dialog="prompt"] input')!, { target: { value: 'Kep' } });
  fireEvent.click(document.querySelector('[data-in-page-dialog] button[type="submit"]')!);
  await settle();
  expect(screen.getByText(en['serverSettings.deleteNameMismatch'])).toBeTruthy();
  expect(sent).toEqual([]);
  fireEvent.click(document.querySelector('[data-in-page-dialog] button[type="submit"]')!);
  await settle();
  fireEvent.click(document.querySelector('[data-action="delete-server"]')!);
  await settle();
  fireEvent.change(document.querySelector('[data-in-page-dialog="prompt"] input')!, { target: { value: ' Keep ' } });
  fireEvent.click(document.querySelector('[data-in-page-dialog] button[type="submit"]')!);
  await settle();
  expect(sent).toEqual([{ method: 'DELETE', path: '/servers/s1', body: null }]);
});
