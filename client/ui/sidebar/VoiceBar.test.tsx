// @vitest-environment jsdom
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { IDLE_VOICE_SNAPSHOT, Permission, groupChannels, useChannelStore, useServerStore, useVoiceStateStore } from '../../core';
import en from '../../core/i18n/en.json';
import { useDrawerStore } from '../shell/DrawerStore';
import { VoiceBar, VoiceBarIn } from './VoiceBar';

beforeEach(() => {
  useChannelStore.getState().setGroups(
    groupChannels([{ id: 'v1', name: 'Tavern', kind: 'voice', announcement: false, e2ee: false, position: 0, category_id: null, role_ids: [] }], []),
  );
  useServerStore.getState().setPerms(null);
  useVoiceStateStore.getState().setVoice(IDLE_VOICE_SNAPSHOT);
  useVoiceStateStore.getState().setCommand(IDLE_VOICE_SNAPSHOT);
});
afterEach(cleanup);

const labels = () => screen.queryAllByRole('button').map((b) => b.getAttribute('aria-label'));

it('is hidden while idle and says connecting while it connects', () => {
  const { rerender } = render(<VoiceBar />);
  expect(screen.queryByTestId('voice-bar')).toBeNull();
  useVoiceStateStore.getState().setVoice({ ...IDLE_VOICE_SNAPSHOT, connecting: true, roomId: 'v1' });
  rerender(<VoiceBar />);
  screen.getByText(en['voice.connecting']);
});

it('names the room, hides publishing controls when listen-only, and offers the command net only to priority speakers', () => {
  useVoiceStateStore.getState().setVoice({ ...IDLE_VOICE_SNAPSHOT, connected: true, roomId: 'v1', micOn: true });
  const { rerender } = render(<VoiceBar />);
  screen.getByText('Tavern');
  expect(labels()).toEqual([en['voice.mute'], en['voice.deafen'], en['voice.shareScreen'], en['voice.camera'], en['voice.disconnect']]);

  useVoiceStateStore.getState().setVoice({ ...IDLE_VOICE_SNAPSHOT, connected: true, roomId: 'gone', listenOnly: true, deafened: true });
  useServerStore.getState().setPerms({ owner: false, permissions: Permission.PRIORITY_SPEAKER });
  rerender(<VoiceBar />);
  screen.getByText(en['voice.voice']);
  expect(labels()).toEqual([en['voice.undeafen'], en['voice.joinCommandNet'], en['voice.disconnect']]);

  useVoiceStateStore.getState().setCommand({ ...IDLE_VOICE_SNAPSHOT, connected: true, roomId: 'net', micOn: true });
  rerender(<VoiceBar />);
  const net = screen.getByRole('button', { name: en['voice.leaveCommandNet'] });
  expect(net.getAttribute('aria-pressed')).toBe('true');
  expect(net.querySelector('svg')!.getAttribute('class')).toContain('text-gold');
});

it.each([
  // window wide enough for the side list, drawer open, where the bar shows
  ['a wide window: in the channel list', false, false, 'sidebar'],
  ['a narrow window with the drawer closed: at the foot of the window', true, false, 'window'],
  ['a narrow window with the drawer open: in the drawer', true, true, 'sidebar'],
])('%s', (_name, narrow, navOpen, where) => {
  vi.stubGlobal('matchMedia', (query: string) => ({
    matches: narrow && query.includes('max-width'),
    addEventListener: () => {},
    removeEventListener: () => {},
  }));
  useDrawerStore.getState().setNav(navOpen);
  useVoiceStateStore.getState().setVoice({ ...IDLE_VOICE_SNAPSHOT, connected: true, roomId: 'v1', micOn: true });
  try {
    render(
      <>
        <div data-place="sidebar">
          <VoiceBarIn place="sidebar" />
        </div>
        <div data-place="window">
          <VoiceBarIn place="window" />
        </div>
      </>,
    );
    expect(screen.getAllByTestId('voice-bar').map((b) => b.parentElement?.getAttribute('data-place'))).toEqual([where]);
  } finally {
    vi.unstubAllGlobals();
    useDrawerStore.getState().closeDrawers();
  }
});
