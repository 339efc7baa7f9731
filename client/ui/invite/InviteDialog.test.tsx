// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { useServerStore } from '../../core';
import { InviteDialog, inviteOptions } from './InviteDialog';

// Rendering dialogs in jsdom is slow on a busy machine; the limit only guards against a hang.
vi.setConfig({ testTimeout: 30000 });

it.each([
  [0, 0, {}],
  [1, 0, { expires_in_hours: 1 }],
  [3, 4, { expires_in_hours: 168, max_uses: 100 }],
  [0, 1, { max_uses: 1 }],
])('options %i/%i -> %j', (expiry, uses, expected) => {
  expect(inviteOptions(expiry, uses)).toEqual(expected);
});

// Each request answers when the test says so, to drive the order of answers.
let pending: { body: unknown; answer(code: string): void }[];
beforeEach(() => {
  pending = [];
  useServerStore.getState().setServers([{ id: 's1', name: 'Keep', owner_id: 'o' }]);
  useServerStore.getState().setActiveServer('s1');
  vi.stubGlobal('fetch', (_url: string, init: RequestInit = {}) =>
    new Promise<Response>((resolve) =>
      pending.push({
        body: JSON.parse(String(init.body)),
        answer: (code) => resolve(new Response(JSON.stringify({ code }), { status: 200 })),
      }),
    ),
  );
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const value = (name: string) => (document.querySelector(`input[name="${name}"]`) as HTMLInputElement).value;

it('makes a new code for each option change and drops the answer of a superseded request', async () => {
  render(<InviteDialog onClose={() => {}} />);
  await settle();
  expect(value('inviteCode')).toBe('…');
  fireEvent.change(document.querySelector('select[name="expiry"]')!, { target: { value: '2' } });
  await settle();
  expect(pending.map((p) => p.body)).toEqual([{}, { expires_in_hours: 24 }]);
  pending[1].answer('NEWCODE');
  await settle();
  pending[0].answer('OLDCODE');
  await settle();
  expect(value('inviteCode')).toBe('NEWCODE');
  expect(value('inviteLink')).toBe(window.location.origin + '/?invite=NEWCODE');
  expect((document.querySelector('[data-copy="inviteCode"]') as HTMLButtonElement).disabled).toBe(false);
});
