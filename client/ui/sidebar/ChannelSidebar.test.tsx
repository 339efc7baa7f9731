// @vitest-environment jsdom
import { cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { Permission, groupChannels, useChannelStore, useServerStore, type MemberPermissions } from '../../core';
import en from '../../core/i18n/en.json';
import { ChannelSidebar } from './ChannelSidebar';

beforeEach(() => {
  useServerStore.getState().setServers([
    { id: 's1', name: 'Iron Wolves', owner_id: 'owner', icon_url: null, banner_url: null, chat_bg_url: null, ticket_log_channel_id: 't1' },
  ]);
  useServerStore.getState().setActiveServer('s1');
  useChannelStore.getState().setGroups(
    groupChannels(
      [
        { id: 'c1', name: 'general', kind: 'text', announcement: false, e2ee: false, position: 0, category_id: null, role_ids: [] },
        { id: 'c2', name: 'secrets', kind: 'text', announcement: false, e2ee: true, position: 0, category_id: 'k1', role_ids: [] },
        { id: 'v1', name: 'Tavern', kind: 'voice', announcement: false, e2ee: false, position: 1, category_id: 'k1', role_ids: [] },
      ],
      [{ id: 'k1', name: 'War Council', position: 0, role_ids: [] }],
    ),
  );
  useChannelStore.getState().setVoiceCounts({ v1: 2 });
  useChannelStore.getState().setVoicePresence({ v1: [{ user_id: 'u9', name: 'Brunhild', avatar_url: null }, { user_id: 'u8', name: 'Sigurd', avatar_url: null }] });
});
afterEach(cleanup);

function renderWith(perms: MemberPermissions | null) {
  useServerStore.getState().setPerms(perms);
  return render(<ChannelSidebar />);
}
const labels = () => Array.from(document.querySelectorAll('nav > div:first-child button')).map((b) => b.getAttribute('aria-label'));

describe('header buttons follow the permissions', () => {
  it.each([
    ['not loaded yet', null, ['search', 'ticket', 'join', 'create']],
    ['plain member', { owner: false, permissions: 0 }, ['search', 'ticket', 'leave', 'join', 'create']],
    ['moderator', { owner: false, permissions: Permission.MANAGE_MESSAGES | Permission.CREATE_INVITE }, ['search', 'ticket', 'queue', 'invite', 'leave', 'join', 'create']],
    ['role manager', { owner: false, permissions: Permission.MANAGE_ROLES }, ['search', 'ticket', 'settings', 'leave', 'join', 'create']],
    ['owner', { owner: true, permissions: 0 }, ['search', 'ticket', 'queue', 'invite', 'settings', 'join', 'create']],
  ] as const)('%s', (_, perms, expected) => {
    renderWith(perms);
    const names: Record<string, string> = {
      search: en['nav.searchMessages'],
      ticket: 'Submit a support ticket',
      queue: 'Support tickets (staff)',
      invite: en['server.invitePeople'],
      settings: en['server.serverSettings'],
      leave: en['server.leaveServer'],
      join: en['server.joinServer'],
      create: en['server.createServer'],
    };
    expect(labels()).toEqual(expected.map((k) => names[k]));
  });
});

it('without Manage Channels nothing drags and no management shows', () => {
  renderWith({ owner: false, permissions: Permission.CREATE_INVITE });
  expect(document.querySelectorAll('[draggable="true"]')).toHaveLength(0);
  expect(screen.queryByLabelText(en['server.createChannel'])).toBeNull();
  expect(screen.queryAllByLabelText(en['serverPanel.deleteChannel'])).toHaveLength(0);
});

it('with Manage Channels rows and real category headers drag, the uncategorised header does not', () => {
  renderWith({ owner: false, permissions: Permission.MANAGE_CHANNELS });
  const draggable = Array.from(document.querySelectorAll('[draggable="true"]')).map(
    (el) => el.getAttribute('data-channel') ?? el.closest('section')!.getAttribute('data-group') + ' header',
  );
  expect(draggable).toEqual(['general', 'War Council header', 'secrets', 'Tavern']);
  expect(screen.getAllByLabelText(en['serverPanel.deleteChannel'])).toHaveLength(3);
  screen.getByLabelText(en['server.createChannel']);
});

it('shows locks, voice counts and who is in voice', () => {
  renderWith(null);
  expect(screen.getAllByTestId('e2ee-lock')).toHaveLength(1);
  expect(screen.getByTestId('voice-count').textContent).toBe('2');
  expect(screen.getByTestId('voice-presence').textContent).toContain('Brunhild');
  expect(document.querySelector('[data-channel="general"]')!.getAttribute('data-active')).toBe('true');
});

it('without a server shows the empty state', () => {
  useServerStore.getState().setServers([]);
  renderWith(null);
  const empty = within(screen.getByTestId('no-servers'));
  empty.getByText(en['serverPanel.noServers']);
  empty.getByRole('button', { name: en['serverPanel.createServerCta'] });
  empty.getByRole('button', { name: en['serverPanel.joinWithCodeCta'] });
  expect(screen.queryByTestId('server-card')).toBeNull();
});
