import { describe, expect, it } from 'vitest';
import { Permission, type InviteInfo } from '../../core';
import { translateIn } from '../../core/i18n';
import { expiryText, mayRevoke, usesText } from './invites';

const invite = (over: Partial<InviteInfo> = {}): InviteInfo => ({
  code: 'AbC',
  creator_id: 'u1',
  uses: 2,
  max_uses: 0,
  expires_at: null,
  created_at: '2026-12-18T09:00:00Z',
  ...over,
});
const t = (key: string, params?: Record<string, string | number>) => translateIn('en', key, params);

describe('who may revoke an invite', () => {
  it.each([
    ['its maker', 'u1', { owner: false, permissions: Permission.CREATE_INVITE }, true],
    ['another maker', 'u2', { owner: false, permissions: Permission.CREATE_INVITE }, false],
    ['a server manager', 'u2', { owner: false, permissions: Permission.MANAGE_SERVER }, true],
    ['the owner', 'u2', { owner: true, permissions: 0 }, true],
    ['nobody known yet', '', null, false],
  ])('%s', (_n, me, perms, may) => {
    expect(mayRevoke(invite(), me, perms)).toBe(may);
  });
});

describe('what a row says', () => {
  it.each([
    [invite({ max_uses: 5 }), '2 of 5 uses'],
    [invite(), '2 uses, no limit'],
  ])('uses: %j', (inv, text) => {
    expect(usesText(inv, t)).toBe(text);
  });

  it.each([
    ['never', invite(), 'never expires'],
    ['unreadable', invite({ expires_at: 'soon' }), 'never expires'],
  ])('expiry: %s', (_n, inv, text) => {
    expect(expiryText(inv, t, 'en')).toBe(text);
  });

  it("names the time in the reader's language", () => {
    const inv = invite({ expires_at: '2026-12-25T18:30:00Z' });
    const when = new Date(inv.expires_at!).toLocaleString('de', { dateStyle: 'medium', timeStyle: 'short' });
    expect(expiryText(inv, (k, p) => translateIn('de', k, p), 'de')).toContain(when);
  });
});
