// Blocking end to end: two people in real Chromium against the real server. The blocker hides the
// other's messages behind a line, live; the conversation between them closes for both; the list in
// the settings lifts it again.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchSharedBrowser } from './lib/browser.mjs';
import { startServerWithBundle } from './lib/bundle.mjs';
import { en } from './lib/fixtures.mjs';
import { gatewayAs } from './lib/gateway.mjs';
import { restClient, uniq } from './lib/rest.mjs';
import { messageIn, signIn, stage } from './lib/page.mjs';
import { startServer } from './lib/server.mjs';

let server;
let browser;
const rest = restClient(() => server.origin);
const { api, registerUser } = rest;

before(async () => {
  server = await startServerWithBundle(startServer);
  browser = await launchSharedBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openAs(user) {
  const context = await browser.newContext();
  context.setDefaultTimeout(60000);
  const page = await signIn(await context.newPage(), server.origin, user);
  await stage(page).locator('[data-composer-input]').waitFor();
  return page;
}
const panel = (page) => page.locator('[data-panel="conversations"]');
const memberRow = (page, user) => page.locator(`[data-panel="members"] [data-member="${user.id}"]`);
const blockedLine = (page, id) => stage(page).locator(`[data-message="${id}"][data-blocked]`);
const flat = (text) => text.replace(/\s+/g, ' ').trim();
async function confirmBox(page) {
  await page.locator('[data-in-page-dialog="confirm"] button[type="submit"]').click();
  await page.locator('[data-in-page-dialog]').waitFor({ state: 'detached' });
}

describe('blocking', () => {
  test('from the member card: messages hide live behind a line, the conversation closes, the settings list lifts it', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    const guild = await rest.guildOf(ana, [bo]);
    const general = (await api(`/servers/${guild.id}/channels`, { token: ana.token })).find((c) => c.name === 'general').id;
    const boLive = await gatewayAs(server.origin, bo.token);
    const before = await boLive.say(general, 'before the block');
    await api('/dms', { token: bo.token, method: 'POST', body: { user_id: ana.id } });

    const pa = await openAs(ana);
    const pb = await openAs(bo);
    await messageIn(stage(pa), 'before the block').waitFor();

    // Ana blocks Bo from his profile card.
    await memberRow(pa, bo).click();
    const card = pa.locator(`[data-card="profile"][data-user="${bo.id}"]`);
    await card.locator('[data-block-toggle="block"]').click();
    await confirmBox(pa);
    await card.locator('[data-block-toggle="unblock"]').waitFor();
    assert.equal(await card.getByRole('button', { name: en['userCard.message'] }).count(), 0);
    await pa.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });

    // His message already shown, and one that arrives now, stay behind the line until clicked.
    const line = blockedLine(pa, before.id);
    await line.waitFor();
    assert.equal(flat(await line.innerText()), `${en['blocks.blockedMessage']} · ${en['blocks.clickToShow']}`);
    const later = await boLive.say(general, 'after the block');
    await blockedLine(pa, later.id).waitFor();
    assert.equal(await messageIn(stage(pa), 'after the block').count(), 0);
    await blockedLine(pa, later.id).getByRole('button').click();
    await messageIn(stage(pa), 'after the block').waitFor();
    // Bo's own page shows everything as before.
    await messageIn(stage(pb), 'after the block').waitFor();

    // Bo can no longer write to Ana: the reason is shown in his page.
    await memberRow(pb, ana).click();
    const hisCard = pb.locator(`[data-card="profile"][data-user="${ana.id}"]`);
    await hisCard.getByRole('button', { name: en['userCard.message'] }).click();
    const refused = pb.locator('[data-in-page-dialog="alert"]');
    await refused.waitFor();
    assert.match(await refused.locator('[data-dialog-message]').innerText(), /cannot message this person/);
    await refused.getByRole('button', { name: en['common.ok'] }).click();
    await assert.rejects(api('/dms', { token: ana.token, method: 'POST', body: { user_id: bo.id } }), /403/);

    // The settings list shows him; unblocking there brings his messages and the conversation back.
    await pa.getByTestId('user-menu').click();
    await pa.getByRole('menuitem', { name: en['menu.settings'] }).click();
    const dialog = pa.locator('[data-dialog="settings"]');
    await dialog.locator('[role="tab"][data-tab="blocked"]').click();
    const row = dialog.locator(`[data-blocked-user="${bo.id}"]`);
    await row.waitFor();
    assert.match(await row.innerText(), new RegExp(bo.name));
    await row.locator('[data-block-toggle="unblock"]').click();
    await dialog.locator('[data-blocked-empty]').waitFor();
    assert.equal(flat(await dialog.locator('[data-blocked-empty]').innerText()), en['blocks.empty']);
    await pa.keyboard.press('Escape');
    await messageIn(stage(pa), 'before the block').waitFor();
    assert.equal(await stage(pa).locator('[data-blocked]').count(), 0);
    const dms = await api('/dms', { token: ana.token });
    assert.equal(dms.length, 1);
    boLive.close();
    await pa.context().close();
    await pb.context().close();
  });

  test('from the conversation panel: the conversation leaves the list and stops delivering', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    await rest.guildOf(ana, [bo]);
    const dm = await api('/dms', { token: ana.token, method: 'POST', body: { user_id: bo.id } });
    const boLive = await gatewayAs(server.origin, bo.token);
    await boLive.say(dm.channel_id, 'first words');

    const pa = await openAs(ana);
    await pa.getByRole('button', { name: en['server.directMessages'] }).click();
    await panel(pa).locator(`[data-conversation="${bo.name}"]`).click();
    await messageIn(panel(pa), 'first words').waitFor();
    await panel(pa).locator('[data-block-toggle="block"]').click();
    await confirmBox(pa);
    await panel(pa).locator(`[data-conversation="${bo.name}"]`).waitFor({ state: 'detached' });
    assert.equal(flat(await panel(pa).locator('[data-testid="dm-header"]').innerText()), en['dm.select']);

    // Bo's live socket can no longer write in it, and nothing reaches Ana.
    const refusal = await boLive.refused(dm.channel_id, 'still there?');
    assert.equal(refusal.ref, 'message');
    assert.deepEqual(await api('/users/me/blocks', { token: ana.token }).then((l) => l.map((b) => b.user_id)), [bo.id]);
    boLive.close();
    await pa.context().close();
  });
});
