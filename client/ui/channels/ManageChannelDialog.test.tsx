// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useServerStore, type ChannelOverride, type Role } from '../../core';
import en from '../../core/i18n/en.json';
import { ManageChannelDialog } from './ManageChannelDialog';

// Rendering dialogs in jsdom is slow on a busy machine; the limit only guards against a hang.
vi.setConfig({ testTimeout: 30000 });

const roles: Role[] = [
  { id: 'ev', name: '@everyone', permissions: 0, color: null, hoist: false, position: 0, is_everyone: true },
  { id: 'r1', name: 'Guard', permissions: 0, color: null, hoist: false, position: 1, is_everyone: false },
];
const members = [{ user_id: 'u1', username: 'astrid', display_name: 'Astrid' }];

// A small in-memory stand-in for the override routes, so the editor reads back what it wrote.
let overrides: ChannelOverride[];
let sent: { method: string; path: string; body: unknown }[];
beforeEach(() => {
  overrides = [];
  sent = [];
  useServerStore.getState().setServers([{ id: 's1', name: 'Keep', owner_id: 'o' }]);
  useServerStore.getState().setActiveServer('s1');
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const path = new URL(url).pathname.replace(/^\/api/, '');
    const method = init.method ?? 'GET';
    const body = init.body ? JSON.parse(String(init.body)) : null;
    if (method !== 'GET') sent.push({ method, path, body });
    const ok = (v: unknown) => new Response(JSON.stringify(v), { status: 200 });
    if (method === 'GET' && path.endsWith('/roles')) return ok(roles);
    if (method === 'GET' && path.endsWith('/members')) return ok(members);
    if (method === 'GET' && path.endsWith('/overrides')) return ok(overrides);
    if (method === 'POST' && path.endsWith('/overrides')) {
      overrides = [...overrides.filter((o) => !(o.target_type === body.target_type && o.target_id === body.target_id)), body];
      return new Response(null, { status: 204 });
    }
    const del = /\/overrides\/(role|member)\/(\w+)$/.exec(path);
    if (method === 'DELETE' && del) {
      overrides = overrides.filter((o) => !(o.target_type === del[1] && o.target_id === del[2]));
      return new Response(null, { status: 204 });
    }
    return ok([]);
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

async function open(kind: 'channel' | 'category' = 'channel', e2ee = false, topic?: string) {
  render(<ManageChannelDialog target={{ kind, id: 'c1', name: 'general', roleIds: ['r1'], e2ee, topic }} onClose={() => {}} />);
  await settle();
}
const cell = (row: string, perm: string) => document.querySelector(`[data-override-row="${row}"] [data-perm="${perm}"]`)!;

describe('permission overrides', () => {
  it('Send Messages on @everyone cycles allow, deny, neutral; the last click deletes the override', async () => {
    await open();
    const states: string[] = [];
    for (let i = 0; i < 3; i++) {
      fireEvent.click(cell('@everyone', 'SEND_MESSAGES'));
      await settle();
      states.push(cell('@everyone', 'SEND_MESSAGES').getAttribute('data-state')!);
    }
    expect(states).toEqual(['allow', 'deny', 'neutral']);
    expect(sent.map((s) => [s.method, s.body])).toEqual([
      ['POST', { target_type: 'role', target_id: 'ev', allow: 8192, deny: 0 }],
      ['POST', { target_type: 'role', target_id: 'ev', allow: 0, deny: 8192 }],
      ['DELETE', null],
    ]);
    // @everyone can never be removed.
    expect(document.querySelector(`[data-override-row="@everyone"] [aria-label="${en['channelPerms.removeTarget']}"]`)).toBeNull();
  });

  it('an added target sends nothing until a cell is clicked, and removing it deletes its override', async () => {
    await open();
    fireEvent.click(document.querySelector('[data-action="add-target"]')!);
    const picker = document.querySelector('select[name="overrideTarget"]') as HTMLSelectElement;
    expect(Array.from(picker.querySelectorAll('option')).map((o) => o.textContent)).toEqual([en['channelPerms.selectPlaceholder'], 'Guard', 'Astrid']);
    fireEvent.change(picker, { target: { value: 'member:u1' } });
    await settle();
    expect(document.querySelector('[data-override-row="Astrid"]')).toBeTruthy();
    expect(sent).toEqual([]);
    fireEvent.click(cell('Astrid', 'MANAGE_MESSAGES'));
    await settle();
    expect(sent).toEqual([{ method: 'POST', path: '/channels/c1/overrides', body: { target_type: 'member', target_id: 'u1', allow: 64, deny: 0 } }]);
    fireEvent.click(document.querySelector(`[data-override-row="Astrid"] [aria-label="${en['channelPerms.removeTarget']}"]`)!);
    await settle();
    expect(sent.at(-1)).toMatchObject({ method: 'DELETE', path: '/channels/c1/overrides/member/u1' });
    expect(document.querySelector('[data-override-row="Astrid"]')).toBeNull();
  });
});

describe('sections by kind', () => {
  it.each([
    ['a plain channel', 'channel', false, { overrides: true, encryption: false }],
    ['an encrypted channel', 'channel', true, { overrides: true, encryption: true }],
    ['a category', 'category', false, { overrides: false, encryption: false }],
  ] as const)('%s', async (_, kind, e2ee, expected) => {
    await open(kind, e2ee);
    expect({
      overrides: document.querySelector('[data-section="overrides"]') !== null,
      encryption: document.querySelector('[data-section="encryption"]') !== null,
    }).toEqual(expected);
  });

  it('saves the trimmed name and the chosen roles', async () => {
    await open();
    fireEvent.change(document.querySelector('input[name="name"]')!, { target: { value: '  hall  ' } });
    fireEvent.click(document.querySelector('[data-visible-role="Guard"] input')!);
    fireEvent.click(document.querySelector('[data-visible-role="@everyone"] input')!);
    await act(async () => {
      fireEvent.submit(document.querySelector('form[data-dialog="manage-channel"]')!);
    });
    await settle();
    expect(sent[0]).toEqual({ method: 'PATCH', path: '/channels/c1', body: { name: 'hall', role_ids: ['ev'], topic: null, slowmode_seconds: 0 } });
  });
});

describe('the topic', () => {
  const save = async () => {
    await act(async () => {
      fireEvent.submit(document.querySelector('form[data-dialog="manage-channel"]')!);
    });
    await settle();
  };
  const topicField = () => document.querySelector('input[name="topic"]') as HTMLInputElement | null;
  it.each([
    ['set, trimmed', undefined, '  Raid at **nine** <b>sharp</b>  ', 'Raid at **nine** <b>sharp</b>'],
    ['kept as it was', 'Old news', null, 'Old news'],
    ['cleared when blank', 'Old news', '   ', null],
    ['a pasted tab becomes a space', undefined, 'one\ttwo', 'one two'],
  ])('%s', async (_n, before, typed, sentTopic) => {
    await open('channel', false, before);
    expect(topicField()!.value).toBe(before ?? '');
    if (typed !== null) fireEvent.change(topicField()!, { target: { value: typed } });
    await save();
    expect(sent[0]!.body).toMatchObject({ topic: sentTopic });
  });

  it('is not offered for a category, nor sent for one', async () => {
    await open('category');
    expect(topicField()).toBeNull();
    await save();
    expect(sent[0]!.body).not.toHaveProperty('topic');
  });
});
