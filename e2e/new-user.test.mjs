// What a new member meets first, in real Chromium against the real server: channels they may only
// read say so before anything is typed, and change live when their rights do; a normal load
// leaves nothing in the console.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeAll, launchBrowser } from './lib/browser.mjs';
import { startServerWithBundle } from './lib/bundle.mjs';
import { en } from './lib/fixtures.mjs';
import { restClient, uniq } from './lib/rest.mjs';
import { messageIn, openChannel, signIn, stage } from './lib/page.mjs';
import { startServer } from './lib/server.mjs';

let server;
const browsers = [];
const { api, registerUser, guildOf } = restClient(() => server.origin);

async function newPage() {
  const b = await launchBrowser();
  browsers.push(b);
  return b.context.newPage();
}
const openAs = async (user) => signIn(await newPage(), server.origin, user);
const POST_ANNOUNCEMENTS = 256;
const SEND_MESSAGES = 8192;

before(async () => {
  server = await startServerWithBundle(startServer);
});
after(async () => {
  const blocked = await closeAll(browsers).then(() => null, (e) => e);
  await server?.stop();
  if (blocked) throw blocked;
});

describe('a new member', () => {
  test('sees a read-only composer that says why, and can write once given the right', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    const guild = await guildOf(ana, [bo]);
    const S = `/servers/${guild.id}`;
    await api(`${S}/channels`, { token: ana.token, method: 'POST', body: { name: 'news', kind: 'text', announcement: true } });
    const quiet = await api(`${S}/channels`, { token: ana.token, method: 'POST', body: { name: 'quiet', kind: 'text' } });
    const everyone = (await api(`${S}/roles`, { token: ana.token })).find((r) => r.is_everyone);
    await api(`/channels/${quiet.id}/overrides`, {
      token: ana.token,
      method: 'POST',
      body: { target_type: 'role', target_id: everyone.id, allow: 0, deny: SEND_MESSAGES },
    });

    const pa = await openAs(ana);
    const pb = await openAs(bo);
    const readOnly = (page) => stage(page).locator('[data-composer-readonly]');
    const input = (page) => stage(page).locator('[data-composer-input]');

    await openChannel(pb, 'news');
    assert.equal((await readOnly(pb).innerText()).trim(), en['composer.readOnlyAnnouncements']);
    assert.equal(await input(pb).count(), 0);
    await openChannel(pb, 'quiet');
    assert.equal((await readOnly(pb).innerText()).trim(), en['composer.readOnly']);
    assert.equal(await input(pb).count(), 0);
    // The owner writes in both.
    await openChannel(pa, 'news');
    await input(pa).waitFor();
    assert.equal(await readOnly(pa).count(), 0);

    // Given the right, Bo's composer opens without a reload, and what he writes is taken.
    await openChannel(pb, 'news');
    await readOnly(pb).waitFor();
    const herald = await api(`${S}/roles`, { token: ana.token, method: 'POST', body: { name: 'Herald', permissions: POST_ANNOUNCEMENTS } });
    await api(`${S}/members/${bo.id}/roles`, { token: ana.token, method: 'POST', body: { role_id: herald.id } });
    await input(pb).waitFor();
    await input(pb).fill('the gates open at dawn');
    await input(pb).press('Enter');
    await messageIn(stage(pa), 'the gates open at dawn').waitFor();
    await messageIn(stage(pb), 'the gates open at dawn').waitFor();
    assert.equal(await stage(pb).locator('[data-send-refusal]').count(), 0);

    // Markdown beyond bold reaches the other side drawn, links opening outside the app.
    await input(pb).fill('_soon_ ~~never~~ `ram` ||the east wall|| https://maps.example/keep <b>raw</b>');
    await input(pb).press('Enter');
    const md = messageIn(stage(pa), 'soon');
    await md.waitFor();
    assert.equal(await md.locator('em').innerText(), 'soon');
    assert.equal(await md.locator('s').innerText(), 'never');
    assert.equal(await md.locator('code').innerText(), 'ram');
    assert.equal(await md.locator('b').count(), 0);
    assert.match(await md.locator('[data-body]').innerText(), /<b>raw<\/b>/);
    const link = md.locator('a[href="https://maps.example/keep"]');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.match(await link.getAttribute('rel'), /noopener/);
    const spoiler = md.locator('[data-spoiler]');
    assert.equal(await spoiler.getAttribute('data-spoiler'), 'hidden');
    await spoiler.click();
    assert.equal(await spoiler.getAttribute('data-spoiler'), 'shown');
  });

  test('at 400 px the direct messages panel shows one column at a time', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    await guildOf(ana, [bo]);
    await api('/dms', { token: ana.token, method: 'POST', body: { user_id: bo.id } });
    const page = await newPage();
    await page.setViewportSize({ width: 400, height: 800 });
    await signIn(page, server.origin, ana);
    const panel = page.locator('[data-panel="conversations"]');
    const list = panel.locator('[data-conversation-column="list"]');
    const talk = panel.locator('[data-conversation-column="talk"]');
    await page.getByRole('button', { name: en['server.directMessages'] }).click();
    await list.locator(`[data-conversation="${bo.name}"]`).click();
    await talk.locator('[data-composer-input]').waitFor();
    assert.equal(await list.isVisible(), false);
    const box = await talk.locator('[data-composer-input]').boundingBox();
    assert.ok(box.width > 150, `the message box is ${box.width} px wide`);
    await talk.getByRole('button', { name: en['dm.back'] }).click();
    await list.locator(`[data-conversation="${bo.name}"]`).waitFor();
    assert.equal(await talk.isVisible(), false);
  });

  test('a normal load leaves no errors in the console', async () => {
    const cy = await registerUser(uniq('cy'));
    await guildOf(cy, []);
    const page = await newPage();
    const errors = [];
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    page.on('response', (r) => {
      if (r.status() >= 400) errors.push(`${r.status()} ${r.url()}`);
    });
    const health = page.waitForResponse((r) => r.url().endsWith('/api/health'));
    await signIn(page, server.origin, cy);
    assert.equal((await health).status(), 200);
    await stage(page).locator('[data-composer-input]').waitFor();
    await page.locator('[data-region="members"], aside').first().waitFor();
    assert.deepEqual(errors, []);
  });
});
