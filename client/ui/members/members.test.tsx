// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Permission, useMemberStore, useServerStore, type MemberEntry, type MemberPermissions, type Role } from '../../core';
import en from '../../core/i18n/en.json';
import { InPageDialogHost } from '../common/InPageDialog';
import { useInPageDialogs } from '../common/inPageDialog';
import { MemberPanel } from '../shell/MemberPanel';
import { useMemberCardStore } from './cardStore';
import { filterMembers, groupMembers, menuPosition } from './grouping';

// Rendering dialogs in jsdom is slow on a busy machine; the limit only guards against a hang.
vi.setConfig({ testTimeout: 30000 });

const member = (id: string, name: string, extra: Partial<MemberEntry> = {}): MemberEntry => ({
  id,
  name,
  status: 'online',
  role: 'member',
  roleIds: [],
  ...extra,
});
const officers = { id: 'r-off', name: 'Officers', position: 4 };
const veterans = { id: 'r-vet', name: 'Veterans', position: 2 };
const labels = { owner: 'Founder', members: 'Members' };

describe('grouping', () => {
  it.each([
    [
      'a hoisted role wins over ownership',
      [member('o', 'Olaf', { role: 'founder', hoistRole: veterans }), member('a', 'Astrid')],
      [['r-vet', 'Olaf'], ['_none', 'Astrid']],
    ],
    [
      'the founder without a hoisted role sits above every role group',
      [member('o', 'Olaf', { role: 'founder' }), member('b', 'Bjorn', { hoistRole: officers })],
      [['_owner', 'Olaf'], ['r-off', 'Bjorn']],
    ],
    [
      'groups by position, the plain members last, names by collation',
      [member('c', 'eirik'), member('d', 'Dagny', { hoistRole: veterans }), member('e', 'Ärn'), member('f', 'Frey', { hoistRole: officers })],
      [['r-off', 'Frey'], ['r-vet', 'Dagny'], ['_none', 'Ärn,eirik']],
    ],
  ])('%s', (_, members, expected) => {
    const groups = groupMembers(members, labels, 'en');
    expect(groups.map((g) => [g.key, g.members.map((m) => m.name).join(',')])).toEqual(expected);
  });

  it('filters on the trimmed name ignoring case', () => {
    const list = [member('a', 'Astrid'), member('b', 'Bjorn')];
    expect(filterMembers(list, '  STR ').map((m) => m.id)).toEqual(['a']);
    expect(filterMembers(list, '   ')).toHaveLength(2);
  });

  it.each([
    [10, 10, 1000, 800, { left: 10, top: 10 }],
    [990, 790, 1000, 800, { left: 760, top: 420 }],
    [500, 100, 200, 300, { left: 0, top: 0 }],
  ])('menu at (%i,%i) in %ix%i stays inside', (x, y, w, h, expected) => {
    expect(menuPosition(x, y, w, h)).toEqual(expected);
  });
});

const roles: Role[] = [
  { id: 'ev', name: '@everyone', permissions: 0, color: null, hoist: false, position: 0, is_everyone: true },
  { id: 'r1', name: 'Guard', permissions: 0, color: 0xff0000, hoist: false, position: 1, is_everyone: false },
];

let requests: { method: string; path: string }[];
let refuseRoles: boolean;
beforeEach(() => {
  requests = [];
  useInPageDialogs.setState({ queue: [] });
  refuseRoles = false;
  useMemberCardStore.setState({ profileUserId: null, menu: null });
  useServerStore.getState().setServers([{ id: 's1', name: 'Keep', owner_id: 'o' }]);
  useServerStore.getState().setActiveServer('s1');
  useMemberStore.getState().setMe({ id: 'me', name: 'Me', status: 'online', role: 'member' });
  useMemberStore.getState().setMembers([
    member('me', 'Me'),
    member('o', 'Olaf', { role: 'founder' }),
    member('a', 'Astrid', { roleIds: ['r1'], status: 'offline' }),
  ]);
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const path = new URL(url).pathname.replace(/^\/api/, '');
    const method = init.method ?? 'GET';
    requests.push({ method, path });
    if (method === 'GET' && path.endsWith('/roles')) return new Response(JSON.stringify(roles), { status: 200 });
    if (method !== 'GET' && path.includes('/roles') && refuseRoles) {
      return new Response(JSON.stringify({ error: 'that role is above yours' }), { status: 403 });
    }
    if (method === 'GET' && path.startsWith('/users/')) {
      return new Response(JSON.stringify({ username: 'astrid', display_name: 'Astrid', mutual_servers: 1 }), { status: 200 });
    }
    return new Response(null, { status: 204 });
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

async function openMenu(perms: MemberPermissions | null, userId: string) {
  useServerStore.getState().setPerms(perms);
  render(<><MemberPanel /><InPageDialogHost /></>);
  fireEvent.contextMenu(document.querySelector(`[data-member="${userId}"]`)!, { clientX: 20, clientY: 20 });
  await settle();
  const menu = document.querySelector('[data-menu="member"]')!;
  return Array.from(menu.querySelectorAll('[role^="menuitem"]')).map((b) => b.getAttribute('data-role-toggle') ?? b.getAttribute('data-action') ?? b.textContent);
}

describe('member list', () => {
  it('says what to do when there is no server at all', () => {
    useServerStore.getState().setServers([]);
    render(<MemberPanel />);
    expect(document.querySelector('[data-empty="no-server"]')!.textContent).toBe(en['members.noServer']);
  });

  it('shows presence, the founder crown group and the no-match text', () => {
    render(<><MemberPanel /><InPageDialogHost /></>);
    expect(document.querySelector('[data-member="a"]')!.getAttribute('data-status')).toBe('offline');
    expect(document.querySelector('[data-member-group="_owner"] h4')!.textContent).toBe('Founder — 1');
    fireEvent.click(screen.getByLabelText(en['members.filter']));
    fireEvent.change(document.querySelector('input[name="memberFilter"]')!, { target: { value: 'zed' } });
    expect(document.querySelector('[data-empty="no-match"]')!.textContent).toBe('No members match “zed”.');
    // Hiding the field clears the filter.
    fireEvent.click(screen.getByLabelText(en['members.filter']));
    expect(document.querySelectorAll('[data-member]')).toHaveLength(3);
  });

  it.each([
    ['a plain member', { owner: false, permissions: 0 }, 'a', [en['memberMenu.viewProfile'], 'message']],
    ['a kicker', { owner: false, permissions: Permission.KICK_MEMBERS }, 'a', [en['memberMenu.viewProfile'], 'message', 'kick']],
    ['a role manager', { owner: false, permissions: Permission.MANAGE_ROLES }, 'a', [en['memberMenu.viewProfile'], 'message', 'Guard']],
    ['an administrator', { owner: false, permissions: Permission.ADMINISTRATOR }, 'a', [en['memberMenu.viewProfile'], 'message', 'Guard', 'kick', 'ban']],
    ['an administrator on the founder', { owner: false, permissions: Permission.ADMINISTRATOR }, 'o', [en['memberMenu.viewProfile'], 'message']],
    ['the owner on themself', { owner: true, permissions: 0 }, 'me', [en['memberMenu.viewProfile']]],
    ['perms not loaded', null, 'a', [en['memberMenu.viewProfile'], 'message']],
  ] as const)('context menu of %s', async (_, perms, userId, expected) => {
    expect(await openMenu(perms, userId)).toEqual(expected);
  });

  it('a refused role toggle puts the check marks back and shows the refusal', async () => {
    refuseRoles = true;
    await openMenu({ owner: false, permissions: Permission.MANAGE_ROLES }, 'a');
    const toggle = document.querySelector('[data-role-toggle="Guard"]')!;
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    await settle();
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    expect(screen.getByText('that role is above yours')).toBeTruthy();
    expect(requests.some((r) => r.method === 'DELETE' && r.path === '/servers/s1/members/a/roles/r1')).toBe(true);
  });

  it('kick asks first and sends nothing when cancelled', async () => {
    await openMenu({ owner: true, permissions: 0 }, 'a');
    fireEvent.click(document.querySelector('[data-action="kick"]')!);
    await settle();
    expect(screen.getByText('Kick Astrid? They can rejoin with a new invite.')).toBeTruthy();
    fireEvent.click(document.querySelector('[data-in-page-dialog] button[type="button"]')!);
    await settle();
    expect(requests.filter((r) => r.method === 'DELETE')).toEqual([]);
    fireEvent.click(document.querySelector('[data-action="kick"]')!);
    await settle();
    fireEvent.click(document.querySelector('[data-in-page-dialog] button[type="submit"]')!);
    await settle();
    expect(requests.filter((r) => r.method === 'DELETE')).toEqual([{ method: 'DELETE', path: '/servers/s1/members/a' }]);
    expect(document.querySelector('[data-menu="member"]')).toBeNull();
  });

  it('the profile card lists held roles and offers editing only to role managers', async () => {
    for (const [perms, editable] of [
      [{ owner: false, permissions: 0 }, false],
      [{ owner: false, permissions: Permission.MANAGE_ROLES }, true],
    ] as const) {
      useServerStore.getState().setPerms(perms);
      const view = render(<><MemberPanel /><InPageDialogHost /></>);
      fireEvent.click(document.querySelector('[data-member="a"]')!);
      await settle();
      const card = document.querySelector('[data-card="profile"]')!;
      expect(card.querySelector('[data-role-chip="Guard"]')).toBeTruthy();
      expect(card.textContent).toContain('1 mutual server');
      expect(card.querySelector(`[aria-label="${en['userCard.removeRole']}"]`) !== null).toBe(editable);
      view.unmount();
      useMemberCardStore.setState({ profileUserId: null });
    }
  });
});
