import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as api from './api';
import { REST_BASE } from './endpoints';
import { clearSession, getAccessToken, storeSession } from './session';
import { installFetch, json } from './testing/fetch';

beforeEach(() => storeSession('tok', 'ref'));
afterEach(() => {
  vi.unstubAllGlobals();
  clearSession();
});

type Row = [string, () => Promise<unknown>, string, string, unknown, ('open' | undefined)?];
const bytes = (...b: number[]) => new Uint8Array(b);
const role = { target_type: 'role' as const, target_id: 'r1', allow: 8192, deny: 64 };

// The contract with the server: every row's method, path and exact body (key order included).
const rows: Row[] = [
  ['recoverAccount', () => api.recoverAccount('ann', 'c0de', 'pw2'), 'POST', '/auth/recover', { username: 'ann', code: 'c0de', new_password: 'pw2' }, 'open'],
  ['logout', () => api.logout(), 'POST', '/auth/logout', { refresh_token: 'ref' }, 'open'],
  ['listSessions', () => api.listSessions(), 'GET', '/auth/sessions', undefined],
  ['endSession', () => api.endSession('9'), 'DELETE', '/auth/sessions/9', undefined],
  ['signOutEverywhere', () => api.signOutEverywhere(), 'DELETE', '/auth/sessions', undefined],
  ['changePassword', () => api.changePassword('old', 'new-one'), 'POST', '/auth/password', { current_password: 'old', new_password: 'new-one', code: null }],
  ['changePassword (with a code)', () => api.changePassword('old', 'new-one', '123456'), 'POST', '/auth/password', { current_password: 'old', new_password: 'new-one', code: '123456' }],
  ['getMe', () => api.getMe(), 'GET', '/auth/me', undefined],
  ['updateMe (only a name)', () => api.updateMe('Ann'), 'PATCH', '/auth/me', { display_name: 'Ann', avatar_url: null, card_banner_url: null, preferred_language: null }],
  ['setupTwoFactor', () => api.setupTwoFactor(), 'POST', '/auth/2fa/setup', undefined],
  ['enableTwoFactor', () => api.enableTwoFactor('123456', 'pw'), 'POST', '/auth/2fa/enable', { code: '123456', password: 'pw' }],
  ['disableTwoFactor', () => api.disableTwoFactor('pw'), 'POST', '/auth/2fa/disable', { password: 'pw' }],
  ['regenerateRecoveryCodes', () => api.regenerateRecoveryCodes('pw'), 'POST', '/auth/recovery-codes', { password: 'pw' }],
  ['getUser', () => api.getUser('u 1'), 'GET', '/users/u 1', undefined],
  ['blockUser', () => api.blockUser('u2'), 'PUT', '/users/u2/block', undefined],
  ['unblockUser', () => api.unblockUser('u2'), 'DELETE', '/users/u2/block', undefined],
  ['listBlocks', () => api.listBlocks(), 'GET', '/users/me/blocks', undefined],
  ['listServers', () => api.listServers(), 'GET', '/servers', undefined],
  ['updateServer', () => api.updateServer('s1', { name: 'N', icon_url: null }), 'PATCH', '/servers/s1', { name: 'N', icon_url: null }],
  ['deleteServer', () => api.deleteServer('s1'), 'DELETE', '/servers/s1', undefined],
  ['leaveServer', () => api.leaveServer('s1'), 'POST', '/servers/s1/leave', undefined],
  ['getMyPermissions', () => api.getMyPermissions('s1'), 'GET', '/servers/s1/me', undefined],
  ['listMembers', () => api.listMembers('s1'), 'GET', '/servers/s1/members', undefined],
  ['kickMember', () => api.kickMember('s1', 'u2'), 'DELETE', '/servers/s1/members/u2', undefined],
  ['banMember', () => api.banMember('s1', 'u2'), 'POST', '/servers/s1/bans', { user_id: 'u2' }],
  ['createInvite (no options)', () => api.createInvite('s1'), 'POST', '/servers/s1/invites', {}],
  ['createInvite', () => api.createInvite('s1', { expires_in_hours: 24, max_uses: 5 }), 'POST', '/servers/s1/invites', { expires_in_hours: 24, max_uses: 5 }],
  ['joinInvite', () => api.joinInvite('AbC'), 'POST', '/invites/AbC', undefined],
  ['listInvites', () => api.listInvites('s1'), 'GET', '/servers/s1/invites', undefined],
  ['revokeInvite', () => api.revokeInvite('AbC'), 'DELETE', '/invites/AbC', undefined],
  ['previewInvite', () => api.previewInvite('AbC'), 'GET', '/invites/AbC', undefined, 'open'],
  // The code comes from the page address: it cannot climb out of its path segment.
  ['previewInvite (a code from an address)', () => api.previewInvite('../auth/me?x'), 'GET', '/invites/..%2Fauth%2Fme%3Fx', undefined, 'open'],
  ['listChannels', () => api.listChannels('s1'), 'GET', '/servers/s1/channels', undefined],
  ['createChannel', () => api.createChannel('s1', { name: 'raid', kind: 'text', e2ee: true }), 'POST', '/servers/s1/channels', { name: 'raid', kind: 'text', e2ee: true }],
  ['updateChannel', () => api.updateChannel('c1', { name: 'x', role_ids: ['r1'] }), 'PATCH', '/channels/c1', { name: 'x', role_ids: ['r1'] }],
  ['updateChannel (topic)', () => api.updateChannel('c1', { name: 'x', role_ids: [], topic: null }), 'PATCH', '/channels/c1', { name: 'x', role_ids: [], topic: null }],
  ['deleteChannel', () => api.deleteChannel('c1'), 'DELETE', '/channels/c1', undefined],
  ['reorderChannels', () => api.reorderChannels('s1', [{ id: 'c1', category_id: null, position: 0 }]), 'POST', '/servers/s1/channels/reorder', { channels: [{ id: 'c1', category_id: null, position: 0 }] }],
  ['listCategories', () => api.listCategories('s1'), 'GET', '/servers/s1/categories', undefined],
  ['createCategory', () => api.createCategory('s1', 'Raids'), 'POST', '/servers/s1/categories', { name: 'Raids' }],
  ['updateCategory', () => api.updateCategory('k1', { name: 'R' }), 'PATCH', '/categories/k1', { name: 'R' }],
  ['deleteCategory', () => api.deleteCategory('k1'), 'DELETE', '/categories/k1', undefined],
  ['reorderCategories', () => api.reorderCategories('s1', [{ id: 'k1', position: 2 }]), 'POST', '/servers/s1/categories/reorder', { categories: [{ id: 'k1', position: 2 }] }],
  ['listRoles', () => api.listRoles('s1'), 'GET', '/servers/s1/roles', undefined],
  ['createRole (defaults)', () => api.createRole('s1', 'Scout', 8), 'POST', '/servers/s1/roles', { name: 'Scout', permissions: 8, color: null, hoist: false }],
  ['updateRole (default hoist)', () => api.updateRole('s1', 'r1', 'Scout', 8, 0xff0000), 'PATCH', '/servers/s1/roles/r1', { name: 'Scout', permissions: 8, color: 0xff0000, hoist: false }],
  ['deleteRole', () => api.deleteRole('s1', 'r1'), 'DELETE', '/servers/s1/roles/r1', undefined],
  ['reorderRoles', () => api.reorderRoles('s1', [{ id: 'r1', position: 1 }]), 'POST', '/servers/s1/roles/reorder', { roles: [{ id: 'r1', position: 1 }] }],
  ['addMemberRole', () => api.addMemberRole('s1', 'u2', 'r1'), 'POST', '/servers/s1/members/u2/roles', { role_id: 'r1' }],
  ['removeMemberRole', () => api.removeMemberRole('s1', 'u2', 'r1'), 'DELETE', '/servers/s1/members/u2/roles/r1', undefined],
  ['listOverrides', () => api.listOverrides('c1'), 'GET', '/channels/c1/overrides', undefined],
  ['setOverride', () => api.setOverride('c1', role), 'POST', '/channels/c1/overrides', role],
  ['deleteOverride', () => api.deleteOverride('c1', 'member', 'u2'), 'DELETE', '/channels/c1/overrides/member/u2', undefined],
  ['listEmoji', () => api.listEmoji('s1'), 'GET', '/servers/s1/emoji', undefined],
  ['addEmoji', () => api.addEmoji('s1', 'pog', '/uploads/p.png'), 'POST', '/servers/s1/emoji', { name: 'pog', url: '/uploads/p.png' }],
  ['deleteEmoji', () => api.deleteEmoji('s1', 'e1'), 'DELETE', '/servers/s1/emoji/e1', undefined],
  ['listMessages (default limit)', () => api.listMessages('c1'), 'GET', '/channels/c1/messages?limit=50', undefined],
  ['listMessages', () => api.listMessages('c1', 10), 'GET', '/channels/c1/messages?limit=10', undefined],
  ['listPins', () => api.listPins('c1'), 'GET', '/channels/c1/pins', undefined],
  ['listThread (default limit)', () => api.listThread('c1', 'm1'), 'GET', '/channels/c1/threads/m1?limit=100', undefined],
  ['getVoiceToken', () => api.getVoiceToken('v1'), 'POST', '/channels/v1/voice-token', undefined],
  ['getPriorityToken', () => api.getPriorityToken('s1'), 'POST', '/servers/s1/priority-token', undefined],
  ['createEvent (blank description)', () => api.createEvent('s1', 'Raid', '2026-12-20T19:00:00.000Z', 'raid', '   '), 'POST', '/servers/s1/events', { title: 'Raid', starts_at: '2026-12-20T19:00:00.000Z', kind: 'raid', description: null }],
  ['createEvent (trimmed description)', () => api.createEvent('s1', 'Siege', 'T', 'siege', '  bring pots '), 'POST', '/servers/s1/events', { title: 'Siege', starts_at: 'T', kind: 'siege', description: 'bring pots' }],
  ['signUpForEvent', () => api.signUpForEvent('ev1', 'yes', 'tank'), 'POST', '/events/ev1/signup', { status: 'yes', role_slot: 'tank' }],
  ['listEventSignups', () => api.listEventSignups('ev1'), 'GET', '/events/ev1/signups', undefined],
  ['listConversations', () => api.listConversations(), 'GET', '/dms', undefined],
  ['openConversation', () => api.openConversation('u2'), 'POST', '/dms', { user_id: 'u2' }],
  ['createTicket', () => api.createTicket('s1', 'Help', 'Stuck'), 'POST', '/servers/s1/tickets', { subject: 'Help', body: 'Stuck' }],
  ['listTickets', () => api.listTickets('s1'), 'GET', '/servers/s1/tickets', undefined],
  ['listTickets (a later page)', () => api.listTickets('s1', { limit: 50, before: 't9' }), 'GET', '/servers/s1/tickets?limit=50&before=t9', undefined],
  ['claimTicket', () => api.claimTicket('t1'), 'POST', '/tickets/t1/claim', undefined],
  ['closeTicket', () => api.closeTicket('t1', 'done'), 'POST', '/tickets/t1/close', { resolution: 'done' }],
  ['searchMessages', () => api.searchMessages('s1', 'x&y z'), 'GET', '/servers/s1/search?q=x%26y%20z', undefined],
  ['translateText (no source)', () => api.translateText('hola', 'en'), 'POST', '/translate', { q: 'hola', target: 'en', source: 'auto' }],
  ['translateText', () => api.translateText('hola', 'en', 'es'), 'POST', '/translate', { q: 'hola', target: 'en', source: 'es' }],
  ['listTranslationLanguages', () => api.listTranslationLanguages(), 'GET', '/translate/languages', undefined],
  ['getServerConfig', () => api.getServerConfig(), 'GET', '/config', undefined],
  ['uploadKeyPackages', () => api.uploadKeyPackages([bytes(1, 2), bytes(255)]), 'POST', '/keys/packages', { packages: ['AQI=', '/w=='] }],
  ['countKeyPackages', () => api.countKeyPackages(), 'GET', '/keys/packages/count', undefined],
  ['claimKeyPackage', () => api.claimKeyPackage('u2'), 'POST', '/keys/packages/u2/claim', undefined],
  ['sendMlsMessages', () => api.sendMlsMessages('c1', [{ recipientId: 'u2', kind: 'welcome', data: bytes(0, 1) }]), 'POST', '/channels/c1/mls', { messages: [{ recipient_id: 'u2', kind: 'welcome', data: 'AAE=' }] }],
  ['storeMlsBackup', () => api.storeMlsBackup(bytes(9)), 'POST', '/mls/backup', { data: 'CQ==' }],
  ['fetchMlsBackup', () => api.fetchMlsBackup(), 'GET', '/mls/backup', undefined],
  ['fetchMlsInbox', () => api.fetchMlsInbox(), 'GET', '/mls/inbox', undefined],
];

describe('REST catalogue', () => {
  it.each(rows)('%s', async (_name, call, method, path, body, open) => {
    const { calls } = installFetch(() => json(200, {}));
    await call();
    expect(calls).toHaveLength(1);
    expect(calls[0].method).toBe(method);
    expect(calls[0].url).toBe(REST_BASE + path);
    expect(calls[0].headers.authorization).toBe(open ? undefined : 'Bearer tok');
    if (body === undefined) {
      expect(calls[0].body).toBeUndefined();
    } else {
      expect(calls[0].body).toBe(JSON.stringify(body));
    }
  });
});

describe('results', () => {
  const user = { id: 'u1', username: 'ann', display_name: 'Ann', totp_enabled: false };

  it('login with a second factor returns only the challenge and stores nothing', async () => {
    clearSession();
    const { calls } = installFetch(() => json(200, { twofa_required: true, challenge: 'ch-1' }));
    expect(await api.login('ann', 'pw')).toBe('ch-1');
    expect(getAccessToken()).toBeNull();
    expect(calls[0].headers.authorization).toBeUndefined();
    expect(calls[0].body).toBe(JSON.stringify({ username: 'ann', password: 'pw' }));
  });

  it.each([
    ['login', () => api.login('ann', 'pw'), '/auth/login', { username: 'ann', password: 'pw' }],
    ['loginTwoFactor', () => api.loginTwoFactor('ch-1', '123456'), '/auth/login/2fa', { challenge: 'ch-1', code: '123456' }],
    ['register', () => api.register('ann', 'pw', 'Ann', null), '/auth/register', { username: 'ann', password: 'pw', display_name: 'Ann', preferred_language: null }],
  ])('%s stores the pair and returns the account, unauthenticated', async (_n, call, path, body) => {
    clearSession();
    const { calls } = installFetch(() => json(200, { access_token: 'A', refresh_token: 'R', user }));
    expect(await call()).toEqual(user);
    expect(getAccessToken()).toBe('A');
    expect(calls[0].url).toBe(REST_BASE + path);
    expect(calls[0].headers.authorization).toBeUndefined();
    expect(calls[0].body).toBe(JSON.stringify(body));
  });

  // Signing out forgets the tokens here whatever the server answers, or if it cannot be reached.
  it.each([
    ['the server ends the sign-in', () => new Response(null, { status: 204 })],
    ['the server fails', () => json(500, { error: 'internal error' })],
    ['the server is unreachable', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('logout forgets the tokens: %s', async (_n, answer) => {
    installFetch(answer);
    await api.logout();
    expect(getAccessToken()).toBeNull();
  });

  it('signing out everywhere forgets the tokens here too', async () => {
    installFetch(() => new Response(null, { status: 204 }));
    await api.signOutEverywhere();
    expect(getAccessToken()).toBeNull();
  });

  it('an empty challenge is not a second-factor answer', async () => {
    installFetch(() => json(200, { twofa_required: true, challenge: '', access_token: 'A', refresh_token: 'R', user }));
    expect(await api.login('ann', 'pw')).toEqual(user);
  });

  it.each([
    ['createServer', () => api.createServer('Wolves'), { server: { id: 's9', name: 'Wolves' } }, { id: 's9', name: 'Wolves' }],
    ['createInvite', () => api.createInvite('s1'), { code: 'xYz' }, 'xYz'],
    ['joinInvite', () => api.joinInvite('xYz'), { server_id: 's1' }, 's1'],
    ['uploadKeyPackages', () => api.uploadKeyPackages([]), { stored: 3 }, 3],
    ['countKeyPackages', () => api.countKeyPackages(), { count: 7 }, 7],
    ['claimKeyPackage', () => api.claimKeyPackage('u2'), { data: 'AQID' }, new Uint8Array([1, 2, 3])],
    ['claimKeyPackage (none left)', () => api.claimKeyPackage('u2'), { data: '' }, new Uint8Array(0)],
    ['fetchMlsBackup', () => api.fetchMlsBackup(), { data: 'CQ==' }, new Uint8Array([9])],
    ['fetchMlsInbox', () => api.fetchMlsInbox(), { messages: [{ id: 'd1', kind: 'welcome', channel_id: 'c1', data: 'AAE=' }] }, [{ id: 'd1', kind: 'welcome', channel_id: 'c1', data: new Uint8Array([0, 1]) }]],
  ])('%s maps its answer', async (_n, call, answer, expected) => {
    installFetch(() => json(200, answer));
    expect(await call()).toEqual(expected);
  });

  // The inbox answers in pages: `more` asks for the next one; an empty page or the page budget
  // ends the round even if the server keeps saying `more`.
  it.each([
    ['one page', [{ messages: [{ id: 'd1' }] }], ['d1'], 1],
    ['more, then the last page', [{ messages: [{ id: 'd1' }, { id: 'd2' }], more: true }, { messages: [{ id: 'd3' }], more: false }], ['d1', 'd2', 'd3'], 2],
    ['more with nothing in it', [{ messages: [{ id: 'd1' }], more: true }, { messages: [], more: true }], ['d1'], 2],
    ['more without end', [{ messages: [{ id: 'd' }], more: true }], Array(api.MLS_INBOX_PAGES).fill('d'), api.MLS_INBOX_PAGES],
  ])('fetchMlsInbox drains the paged inbox: %s', async (_n, pages, ids, requests) => {
    let next = 0;
    const { calls } = installFetch(() => json(200, pages[Math.min(next++, pages.length - 1)]));
    expect((await api.fetchMlsInbox()).map((e) => e.id)).toEqual(ids);
    expect(calls.map((c) => `${c.method} ${c.url.slice(REST_BASE.length)}`)).toEqual(Array(requests).fill('GET /mls/inbox'));
  });

  it.each([
    ['404', () => json(404, { error: 'No backup' })],
    ['network failure', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['500 non-JSON', () => new Response('x', { status: 500 })],
  ])('fetchMlsBackup on %s yields null', async (_n, answer) => {
    installFetch(answer);
    await expect(api.fetchMlsBackup()).resolves.toBeNull();
  });

  it('other operations pass the server text on', async () => {
    installFetch(() => json(409, { error: 'Name taken' }));
    await expect(api.createRole('s1', 'x', 0)).rejects.toThrow('Name taken');
    await expect(api.claimKeyPackage('u2')).rejects.toThrow('Name taken');
  });
});
