// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { groupChannels, useChannelStore, useServerStore } from '../../core';
import en from '../../core/i18n/en.json';
import { CreateChannelDialog } from './CreateChannelDialog';

let posts: { path: string; body: unknown }[];
beforeEach(() => {
  posts = [];
  useChannelStore.getState().setGroups([]);
  useServerStore.getState().setServers([{ id: 's1', name: 'Keep', owner_id: 'o', icon_url: null, banner_url: null, chat_bg_url: null, ticket_log_channel_id: null }]);
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const path = new URL(url).pathname.replace(/^\/api/, '');
    if (init.method === 'POST') {
      posts.push({ path, body: JSON.parse(String(init.body)) });
      if (path.endsWith('/channels') && (posts.at(-1)!.body as { name: string }).name === 'taken') {
        return new Response(JSON.stringify({ error: 'name already used' }), { status: 409 });
      }
      return new Response(JSON.stringify({ id: 'n1' }), { status: 200 });
    }
    return new Response('[]', { status: 200 });
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

async function create(kind: string, name: string, tickE2ee: boolean) {
  const onClose = vi.fn();
  render(<CreateChannelDialog onClose={onClose} />);
  if (tickE2ee) fireEvent.click(screen.getByRole('checkbox'));
  fireEvent.click(document.querySelector(`[data-kind="${kind}"]`)!);
  fireEvent.change(document.querySelector('input[name="channelName"]')!, { target: { value: `  ${name}  ` } });
  await act(async () => {
    fireEvent.submit(document.querySelector('form[data-dialog="create-channel"]')!);
  });
  await act(async () => new Promise((r) => setTimeout(r, 0)));
  return onClose;
}

it.each([
  ['text', true, '/servers/s1/channels', { name: 'war-room', kind: 'text', e2ee: true, category_id: null }],
  ['voice', true, '/servers/s1/channels', { name: 'war-room', kind: 'voice', e2ee: false, category_id: null }],
  ['category', true, '/servers/s1/categories', { name: 'war-room' }],
])('a %s (box ticked: %s) sends the right row', async (kind, tick, path, body) => {
  const onClose = await create(kind, 'war-room', tick);
  expect(posts).toEqual([{ path, body }]);
  expect(onClose).toHaveBeenCalled();
});

it('a refusal stays in the dialog with the server text', async () => {
  const onClose = await create('text', 'taken', false);
  screen.getByText('name already used');
  expect(onClose).not.toHaveBeenCalled();
  expect((screen.getByRole('button', { name: en['createChannel.createChannel'] }) as HTMLButtonElement).disabled).toBe(false);
});

it('offers the categories, starting with the one being read, and opens the new text channel', async () => {
  useChannelStore.getState().setGroups(
    groupChannels(
      [
        { id: 'c1', name: 'general', kind: 'text', position: 0, category_id: null },
        { id: 'c2', name: 'orders', kind: 'text', position: 0, category_id: 'k2' },
      ],
      [
        { id: 'k1', name: 'Info', position: 0, role_ids: [] },
        { id: 'k2', name: 'War', position: 1, role_ids: [] },
      ],
    ),
  );
  useChannelStore.getState().setActiveChannel('c2');
  const onClose = vi.fn();
  render(<CreateChannelDialog onClose={onClose} />);
  const select = document.querySelector('select[name="category"]') as HTMLSelectElement;
  expect([...select.options].map((o) => o.textContent)).toEqual([en['createChannel.noCategory'], 'Info', 'War']);
  expect(select.value).toBe('k2');
  expect(document.querySelector('[data-e2ee-hint]')?.textContent).toBe(en['createChannel.e2eeHint']);
  fireEvent.change(select, { target: { value: 'k1' } });
  fireEvent.change(document.querySelector('input[name="channelName"]')!, { target: { value: 'scouts' } });
  await act(async () => {
    fireEvent.submit(document.querySelector('form[data-dialog="create-channel"]')!);
  });
  await act(async () => new Promise((r) => setTimeout(r, 0)));
  expect(posts).toEqual([{ path: '/servers/s1/channels', body: { name: 'scouts', kind: 'text', e2ee: false, category_id: 'k1' } }]);
  expect(useChannelStore.getState().activeChannelId).toBe('n1');
  expect(onClose).toHaveBeenCalled();
});
