// The signed-in frame in real Chromium against the real server: register and found a server,
// follow an invite link while signed out (the sign-in page names its server), and lose a server to a kick while looking at it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './lib/browser.mjs';
import { startServerWithBundle } from './lib/bundle.mjs';
import { en } from './lib/fixtures.mjs';
import { restClient, uniq } from './lib/rest.mjs';
import { startServer } from './lib/server.mjs';

let server;

const { api, registerUser } = restClient(() => server.origin);
const createServerAs = (u, name) => api('/servers', { token: u.token, method: 'POST', body: { name } }).then((r) => r.server);
const inviteTo = (u, serverId) =>
  api(`/servers/${serverId}/invites`, { token: u.token, method: 'POST', body: {} }).then((r) => r.code);

async function signIn(page, username) {
  await page.locator('main[data-page="login"]').waitFor();
  await page.fill('input[name="username"]', username);
  await page.fill('input[name="password"]', 'correct horse 1');
  await page.getByRole('button', { name: en['auth.enterTarnholm'] }).click();
  await page.locator('main[data-page="shell"]').waitFor();
}

before(async () => {
  server = await startServerWithBundle(startServer);
});
after(async () => {
  await server?.stop();
});

// Each flow gets its own profile: the local store of one user must not sign the next one in.
async function freshPage(t) {
  const browser = await launchBrowser();
  t.after(() => browser.close());
  return browser.context.newPage();
}

describe('application shell', () => {
  test('a new user registers, is welcomed and creates a server', async (t) => {
    const page = await freshPage(t);
    const name = uniq('newbie');
    await page.goto(`${server.origin}/login`);
    await page.getByRole('button', { name: en['auth.createAnAccount'] }).click();
    await page.fill('input[name="username"]', name);
    await page.fill('input[name="password"]', 'correct horse 1');
    await page.getByRole('button', { name: en['auth.createAccount'] }).click();
    await page.waitForURL(`${server.origin}/`);

    const welcome = page.locator('[data-dialog="welcome"]');
    await welcome.and(page.locator('[data-step="secure"]')).waitFor();
    await page.getByRole('button', { name: en['welcome.skipForNow'] }).click();
    await page.locator('[data-choice="create"]').click();
    await page.fill('input[name="serverName"]', 'Iron Wolves');
    await page.getByRole('button', { name: en['welcome.createServer'] }).click();

    await welcome.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('server-name').textContent(), 'Iron Wolves');
    assert.equal(await page.getByTestId('no-servers').count(), 0);
    // The founder sees the management entries, gated by the permissions the server reported.
    await page.getByRole('button', { name: en['server.createChannel'] }).waitFor();
  });

  test('an invite link opened while signed out joins that server after sign-in', async (t) => {
    const owner = await registerUser(uniq('owner'));
    const guild = await createServerAs(owner, 'Stormhold');
    const code = await inviteTo(owner, guild.id);
    const guest = await registerUser(uniq('guest'));

    const page = await freshPage(t);
    await page.goto(`${server.origin}/?invite=${encodeURIComponent(code)}`);
    await page.waitForURL(`${server.origin}/login`);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tmh_pending_invite')), code);
    // The sign-in page names the server the link leads to.
    await page.locator('[data-invite-notice]', { hasText: en['auth.invitedTo'].replace('{name}', 'Stormhold') }).waitFor();
    await signIn(page, guest.name);

    await page.getByTestId('server-name').filter({ hasText: 'Stormhold' }).waitFor();
    assert.equal(new URL(page.url()).search, '');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tmh_pending_invite')), null);
    const servers = await api('/servers', { token: guest.token });
    assert.deepEqual(servers.map((s) => s.id), [guild.id]);
  });

  test('a kick from the active server moves the shell to the next one, and the last kick to the welcome', async (t) => {
    const owner = await registerUser(uniq('warden'));
    const first = await createServerAs(owner, 'First Keep');
    const second = await createServerAs(owner, 'Second Keep');
    const member = await registerUser(uniq('squire'));
    for (const s of [first, second]) {
      await api(`/invites/${await inviteTo(owner, s.id)}`, { token: member.token, method: 'POST' });
    }

    const page = await freshPage(t);
    await page.goto(`${server.origin}/login`);
    await signIn(page, member.name);
    const card = page.getByTestId('server-name');
    await card.filter({ hasText: /Keep$/ }).waitFor();
    const shown = (await card.textContent()).trim();
    const [kickedFrom, remaining] = shown === 'First Keep' ? [first, second] : [second, first];
    // The kick arrives as a gateway frame: a channel made now showing up proves the page is listening.
    await page.waitForFunction(() => document.querySelector('[data-testid="channel-sidebar"]') !== null);
    await api(`/servers/${kickedFrom.id}/channels`, { token: owner.token, method: 'POST', body: { name: 'lookout', kind: 'text', e2ee: false } });
    await page.locator('[data-channel="lookout"]').waitFor();

    await api(`/servers/${kickedFrom.id}/members/${member.id}`, { token: owner.token, method: 'DELETE' });
    await card.filter({ hasText: remaining.name }).waitFor({ timeout: 10000 });
    assert.equal(await page.evaluate(() => localStorage.getItem('tmh_active_server')), remaining.id);

    // With none left the sidebar shows its empty state and the welcome dialog opens.
    await api(`/servers/${remaining.id}/members/${member.id}`, { token: owner.token, method: 'DELETE' });
    await page.getByTestId('no-servers').waitFor({ timeout: 10000 });
    await page.locator('[data-dialog="welcome"]').waitFor();
    assert.equal(await page.locator('[data-testid="channel-sidebar"] [data-channel]').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('tmh_active_server')), null);
  });
  test('the founder drags a channel into a category; a voice room click fails quietly', async (t) => {
    const owner = await registerUser(uniq('builder'));
    const guild = await createServerAs(owner, 'Drag Keep');
    const council = await api(`/servers/${guild.id}/categories`, { token: owner.token, method: 'POST', body: { name: 'Council' } });
    for (const [name, kind] of [['alpha', 'text'], ['beta', 'text'], ['Tavern', 'voice']]) {
      await api(`/servers/${guild.id}/channels`, { token: owner.token, method: 'POST', body: { name, kind, e2ee: false } });
    }
    const page = await freshPage(t);
    const crashes = [];
    page.on('pageerror', (e) => crashes.push(e.message));
    await page.goto(`${server.origin}/login`);
    await signIn(page, owner.name);
    const header = page.locator('[data-group="Council"] > div').first();
    await page.locator('[data-channel="alpha"]').waitFor();
    // The drag handles appear once the permissions are in.
    await page.locator('[data-channel="alpha"][draggable="true"]').waitFor();
    await page.locator('[data-channel="alpha"]').dragTo(header);
    await page.locator('[data-group="Council"] [data-channel="alpha"]').waitFor();

    const channels = await api(`/servers/${guild.id}/channels`, { token: owner.token });
    const alpha = channels.find((c) => c.name === 'alpha');
    assert.equal(alpha.category_id, council.id);
    assert.equal(alpha.position, 0);
    const uncategorised = channels.filter((c) => c.category_id == null).sort((a, b) => a.position - b.position);
    assert.deepEqual(uncategorised.map((c) => c.position), uncategorised.map((_, i) => i));

    // Without a media server a click on a voice room fails, but only with the voice notice: the join
    // has ended (notice or connected bar) before the page is looked at.
    const active = await page.locator('[data-channel][data-active="true"]').getAttribute('data-channel');
    await page.locator('[data-channel="Tavern"] button').first().click();
    await page.locator('[data-testid="voice-error"], [data-testid="voice-bar"][data-state="connected"]').first().waitFor();
    assert.equal(await page.locator('main[data-page="shell"]').count(), 1);
    assert.equal(await page.locator('[data-channel][data-active="true"]').first().getAttribute('data-channel'), active);
    assert.deepEqual(crashes, []);
  });
});
