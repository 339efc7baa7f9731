import { describe, expect, it } from 'vitest';
import { Permission, type ChannelEntry, type ChannelGroup, type Role } from '../../core';
import { logChannelChoices, staffRoles, startingLogChannel } from './logChannel';

const ch = (id: string, roleIds: string[] = [], extra: Partial<ChannelEntry> = {}): ChannelEntry => ({
  id,
  name: id,
  kind: 'text',
  e2ee: false,
  position: 0,
  categoryId: null,
  roleIds,
  ...extra,
});
const group = (roleIds: string[], ...channels: ChannelEntry[]): ChannelGroup => ({ id: 'g' + channels[0]?.id, label: 'g', channels, position: 0, roleIds });
const role = (id: string, extra: Partial<Role> = {}): Role => ({ id, name: id, permissions: 0, hoist: false, position: 1, is_everyone: false, ...extra });
const everyone = (permissions = 0) => role('ev', { is_everyone: true, permissions, position: 0 });

describe('ticket log channels', () => {
  it.each<[string, ChannelGroup[], Role[] | null, string[]]>([
    ['a channel kept to a role is staff-only, listed first', [group([], ch('general'), ch('mods', ['staff']))], [everyone(), role('staff')], ['mods:staff', 'general:everyone']],
    ['a category kept to a role keeps its channels staff-only', [group(['staff'], ch('log'))], [everyone(), role('staff')], ['log:staff']],
    ['a channel kept to @everyone is read by everyone', [group([], ch('open', ['ev']))], [everyone()], ['open:everyone']],
    ['@everyone viewing every channel makes every channel public', [group([], ch('mods', ['staff']))], [everyone(Permission.VIEW_CHANNELS), role('staff')], ['mods:everyone']],
    ['@everyone as administrator likewise', [group([], ch('mods', ['staff']))], [everyone(Permission.ADMINISTRATOR)], ['mods:everyone']],
    ['roles not known: nothing is called staff-only', [group([], ch('mods', ['staff']))], null, ['mods:everyone']],
    ['voice and encrypted channels cannot hold it', [group([], ch('v', [], { kind: 'voice' }), ch('s', ['staff'], { e2ee: true }), ch('a', ['staff'], { kind: 'announcement' }))], [everyone()], ['a:staff']],
  ])('%s', (_, groups, roles, want) => {
    expect(logChannelChoices(groups, roles).map((c) => `${c.channel.id}:${c.everyone ? 'everyone' : 'staff'}`)).toEqual(want);
  });

  it('starts on the channel set, else on the first staff-only one, else on none', () => {
    const choices = logChannelChoices([group([], ch('general'), ch('mods', ['staff']))], [everyone(), role('staff')]);
    expect(startingLogChannel('general', choices)).toBe('general');
    expect(startingLogChannel('', choices)).toBe('mods');
    expect(startingLogChannel('', logChannelChoices([group([], ch('general'))], [everyone()]))).toBe('');
  });
});

it('staff are the roles that may manage messages or administer, never @everyone', () => {
  const roles = [everyone(Permission.MANAGE_MESSAGES), role('mod', { permissions: Permission.MANAGE_MESSAGES }), role('admin', { permissions: Permission.ADMINISTRATOR }), role('vet', { permissions: Permission.CREATE_INVITE })];
  expect(staffRoles(roles).map((r) => r.id)).toEqual(['mod', 'admin']);
});
