// Sign-ins in real Chromium against the real server: the security tab lists the account's
// sessions (this one marked), ends one, signs out everywhere (other open pages go to the sign-in
// page), changes the password; signing out from the menu ends the sign-in on the server.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeAll, launchBrowser } from './lib/browser.mjs';
import { startServerWithBundle } from './lib/bundle.mjs';
import { en } from './lib/fixtures.mjs';
import { restClient, uniq } from './lib/rest.mjs';
import { signIn } from './lib/page.mjs';
import { startServer } from './lib/server.mjs';

const PASSWORD = 'correct horse 1';
let server;
const browsers = [];
const { api, registerUser, guildOf } = restClient(() => server.origin);

before(async () => {
  server = await startServerWithBundle(startServer);
});
after(async () => {
  const blocked = await closeAll(browsers).then(() => null, (e) => e);
  await server?.stop();
  if (blocked) throw blocked;
});

/** A fresh sign-in of `user`, as another device would make it. */
async function newSignIn(user, password = PASSWORD) {
  const r = await api('/auth/login', { method: 'POST', body: { username: user.name, password } });
  return { ...user, token: r.access_token, refresh: r.refresh_token };
}

async function refreshStatus(refresh) {
  const res = await fetch(`${server.origin}/api/auth/refresh`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ refresh_token: refresh }),
  });
  return res.status;
}

async function openAs(user) {
  const b = await launchBrowser();
  browsers.push(b);
  return signIn(await b.context.newPage(), server.origin, user);
}

async function openSecurity(page) {
  await page.getByTestId('user-menu').click();
  await page.getByRole('menuitem', { name: en['menu.settings'] }).click();
  const dialog = page.locator('[data-dialog="settings"]');
  await dialog.waitFor();
  await dialog.locator('[role="tab"][data-tab="security"]').click();
  return dialog;
}

describe('sessions', () => {
  test('the security tab lists the sessions, ends one, and signs out everywhere', async () => {
    const ann = await registerUser(uniq('sess'));
    await guildOf(ann, []); // a member of a server, so no welcome dialog covers the shell
    const here = await newSignIn(ann);
    const elsewhere = await newSignIn(ann);
    const signUpSession = (await api('/auth/sessions', { token: ann.token })).sessions.find((s) => s.current).id;

    const page = await openAs(here);
    const other = await openAs(elsewhere);
    const dialog = await openSecurity(page);
    const rows = dialog.locator('[data-sessions] [data-session]');
    await rows.nth(2).waitFor();
    assert.equal(await rows.count(), 3);
    assert.equal(await dialog.locator('[data-sessions] [data-current]').count(), 1);
    await dialog.locator('[data-sessions] [data-current]').getByText(en['sessions.thisDevice']).waitFor();

    // Ending the sign-up's session: its row goes and its refresh token is refused.
    await dialog.locator(`[data-session="${signUpSession}"] [data-end-session]`).click();
    await dialog.locator(`[data-session="${signUpSession}"]`).waitFor({ state: 'detached' });
    assert.equal(await rows.count(), 2);
    assert.equal(await refreshStatus(ann.refresh), 401);

    // Everywhere: both pages end up at the sign-in page, and neither refresh token works.
    await dialog.getByRole('button', { name: en['sessions.everywhere'] }).click();
    await page.locator('[data-in-page-dialog="confirm"]').getByRole('button', { name: en['sessions.everywhere'] }).click();
    await page.waitForURL(/\/login/);
    await other.waitForURL(/\/login/, { timeout: 20000 });
    assert.equal(await refreshStatus(elsewhere.refresh), 401);
    const stored = await page.evaluate(() => localStorage.getItem('tmh_refresh'));
    assert.equal(stored, null);
  });

  test('signing out from the menu ends the sign-in on the server', async () => {
    const bob = await registerUser(uniq('out'));
    await guildOf(bob, []);
    const session = await newSignIn(bob);
    const page = await openAs(session);
    await page.getByTestId('user-menu').click();
    await page.getByRole('menuitem', { name: en['menu.logout'] }).click();
    await page.locator('[data-in-page-dialog="confirm"] button[type="submit"]').click();
    await page.waitForURL(/\/login/);
    assert.equal(await refreshStatus(session.refresh), 401, 'a copy of the refresh token still works');
    assert.equal(await refreshStatus(bob.refresh), 200, 'another sign-in goes on');
  });

  test('a password change in the security tab ends the other sign-ins', async () => {
    const cat = await registerUser(uniq('pw'));
    await guildOf(cat, []);
    const page = await openAs(await newSignIn(cat));
    const dialog = await openSecurity(page);
    const form = dialog.locator('[data-password-change]');
    await form.locator('input[name="currentPassword"]').fill('not my password');
    await form.locator('input[name="newPassword"]').fill('a brand new password');
    await form.getByRole('button', { name: en['password.submit'] }).click();
    await form.locator('[data-outcome="error"]').waitFor();
    await form.locator('input[name="currentPassword"]').fill(PASSWORD);
    await form.locator('input[name="newPassword"]').fill('a brand new password');
    await form.getByRole('button', { name: en['password.submit'] }).click();
    await form.locator('[data-outcome="ok"]').waitFor();
    assert.equal(await refreshStatus(cat.refresh), 401);
    await newSignIn(cat, 'a brand new password');
  });
});

describe('your data', () => {
  test('the security tab downloads the account data, and deletes the account once its server is handed over', async () => {
    const ann = await registerUser(uniq('leave'));
    const bo = await registerUser(uniq('heir'));
    const g = await guildOf(ann, [bo]);
    const page = await openAs(ann);
    const peer = await openAs(bo);

    // The download is the export as the server wrote it.
    let dialog = await openSecurity(page);
    const [download] = await Promise.all([page.waitForEvent('download'), dialog.locator('[data-export]').click()]);
    assert.equal(download.suggestedFilename(), 'tarnholm-export.json');
    const doc = JSON.parse(await new Response(await download.createReadStream()).text());
    assert.equal(doc.account.username, ann.name);
    assert.equal(doc.servers.length, 1);

    // Owning a server stops the deletion, and the page says why.
    const remove = dialog.locator('[data-delete-account]');
    await remove.locator('input[name="deletePassword"]').fill(PASSWORD);
    await remove.locator('button[type="submit"]').click();
    await page.locator('[data-in-page-dialog="confirm"]').getByRole('button', { name: en['account.delete'] }).click();
    await remove.locator('[role="alert"]', { hasText: 'you own a server' }).waitFor();
    await page.keyboard.press('Escape');

    // Handing it over from the server settings.
    await page.getByRole('button', { name: en['server.serverSettings'] }).click();
    const settings = page.locator('[data-dialog="server-settings"]');
    await settings.locator('[data-tab="profile"]').click();
    const transfer = settings.locator('[data-form="transfer-server"]');
    await transfer.locator('select[name="transferTo"]').selectOption(bo.id);
    await transfer.locator('input[name="transferPassword"]').fill(PASSWORD);
    await transfer.locator('[data-action="transfer-server"]').click();
    await page.locator('[data-in-page-dialog="confirm"]').getByRole('button', { name: en['serverSettings.transfer'] }).click();
    await settings.waitFor({ state: 'detached' });
    assert.equal((await api(`/servers/${g.id}/me`, { token: bo.token })).owner, true);

    dialog = await openSecurity(page);
    await dialog.locator('[data-delete-account] input[name="deletePassword"]').fill(PASSWORD);
    await dialog.locator('[data-delete-account] button[type="submit"]').click();
    await page.locator('[data-in-page-dialog="confirm"]').getByRole('button', { name: en['account.delete'] }).click();
    await page.waitForURL(/\/login/);
    assert.equal(await refreshStatus(ann.refresh), 401);
    // The other member's list loses them at once; the name is free again.
    await peer.locator('[data-drawer="members"] li', { hasText: ann.name }).waitFor({ state: 'detached' });
    await registerUser(ann.name);
  });
});
