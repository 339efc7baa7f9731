// What a newcomer meets first, in real Chromium (one browser, a context per user) against the real
// server: the whole interface in their language with their clock, colour emoji where the system has
// no emoji font, event cards drawn for each reader, and the narrow window.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchSharedBrowser } from './lib/browser.mjs';
import { startServerWithBundle } from './lib/bundle.mjs';
import { en } from './lib/fixtures.mjs';
import { restClient, uniq } from './lib/rest.mjs';
import { messageIn, openChannel, signIn, stage } from './lib/page.mjs';
import { ROOT, startServer } from './lib/server.mjs';

const de = JSON.parse(readFileSync(join(ROOT, 'client/core/i18n/de.json'), 'utf8'));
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

async function guildOf(owner, members = []) {
  const s = await rest.guildOf(owner, members);
  const channels = await api(`/servers/${s.id}/channels`, { token: owner.token });
  return { ...s, general: channels.find((c) => c.name === 'general').id };
}

/** A signed-in page; `locale` and `timezoneId` are the machine's, as a user's browser has them. */
async function openAs(user, { locale = 'en-US', timezoneId = 'UTC', width = 1280, height = 820, path } = {}) {
  const context = await browser.newContext({ locale, timezoneId, viewport: { width, height } });
  context.setDefaultTimeout(60000);
  const page = await signIn(await context.newPage(), server.origin, user, path);
  await stage(page).locator('[data-composer-input]').waitFor();
  return page;
}
async function say(page, text) {
  const input = stage(page).locator('[data-composer-input]');
  await input.fill(text);
  await input.press('Enter');
}

// English texts long enough to be told from names, whose German differs: none may be on a German screen.
const ENGLISH_ONLY_IN_EN = Object.entries(en)
  .filter(([k, text]) => de[k] !== text && text.length >= 8 && !/[{}]/.test(text))
  .map(([, text]) => text);
async function englishLeftIn(page) {
  const shown = await page.evaluate(() => document.body.innerText);
  return ENGLISH_ONLY_IN_EN.filter((text) => shown.includes(text));
}

describe('a German newcomer', () => {
  test('reads German on the main screens and settings: permission names, templates, spellcheck, volume, a 24-hour clock', async () => {
    const ute = await registerUser(uniq('ute'));
    const g = await guildOf(ute);
    await api(`/servers/${g.id}/roles`, { token: ute.token, method: 'POST', body: { name: 'Wache', permissions: 0, color: 0 } });
    const page = await openAs(ute, { locale: 'de-DE', timezoneId: 'Europe/Berlin' });
    await page.getByRole('button', { name: de['nav.searchMessages'] }).first().waitFor();

    await say(page, 'Guten Morgen');
    const msg = messageIn(stage(page), 'Guten Morgen');
    await msg.waitFor();
    const time = await msg.locator('[data-time]').innerText();
    assert.match(time, /^\d{2}:\d{2}$/, `a German clock, not "${time}"`);
    assert.match(await page.getByRole('button', { name: /^Lautstärke — \d+ %$/ }).getAttribute('title'), /Lautstärke/);
    assert.deepEqual(await englishLeftIn(page), []);

    await page.getByRole('button', { name: de['server.serverSettings'] }).click();
    const dialog = page.locator('[data-dialog="server-settings"]');
    await dialog.locator('[data-tab="roles"]').click();
    const row = dialog.locator('[data-role-row="Wache"]');
    for (const key of ['perm.postAnnouncements', 'perm.manageMessages', 'perm.viewChannels']) {
      await row.locator('[data-perm]', { hasText: de[key] }).waitFor();
    }
    assert.deepEqual(await englishLeftIn(page), []);
    await dialog.locator('[data-tab="templates"]').click();
    await dialog.getByText(de['template.basicDescription']).waitFor();
    await dialog.getByText('🔊 ' + de['template.catVoice']).first().waitFor();
    assert.deepEqual(await englishLeftIn(page), []);
    await page.keyboard.press('Escape');

    await page.getByTestId('user-menu').click();
    await page.getByRole('menuitem', { name: de['menu.settings'] }).click();
    const settings = page.locator('[data-dialog="settings"]');
    await settings.locator('[role="tab"][data-tab="chat"]').click();
    await settings.getByText(de['settings.spellcheck'], { exact: true }).waitFor();
    assert.deepEqual(await englishLeftIn(page), []);
    await page.context().close();
  });
});

describe('emoji', () => {
  test('a message with an emoji draws it in colour from the bundled face, fetched only once an emoji is drawn', async () => {
    const eli = await registerUser(uniq('eli'));
    await guildOf(eli);
    const context = await browser.newContext();
    context.setDefaultTimeout(60000);
    const fetched = [];
    // The emoji face's parts are numbered files (0.woff2 … 10.woff2, hashed by the bundler).
    context.on('request', (r) => /\/\d+-[\w-]+\.woff2$/.test(r.url()) && fetched.push(r.url()));
    const login = await context.newPage();
    await login.goto(`${server.origin}/login`);
    await login.locator('input[name="username"]').waitFor();
    await login.evaluate(() => document.fonts.ready);
    assert.deepEqual(fetched, [], 'the sign-in page draws no emoji and fetches no emoji face');

    const page = await signIn(login, server.origin, eli);
    await stage(page).locator('[data-composer-input]').waitFor();
    await say(page, '🔥');
    const body = messageIn(stage(page), '🔥').locator('[data-body]');
    await body.waitFor();
    await page.waitForFunction(() => [...document.fonts].some((f) => f.family.includes('Tarnholm Emoji') && f.status === 'loaded'));
    assert.ok(fetched.length > 0 && fetched.every((u) => u.startsWith(server.origin)), `served from the bundle: ${fetched}`);
    await page.evaluate(() => document.fonts.ready);

    // Count strongly coloured pixels where the emoji is drawn: an empty box is drawn in the text's
    // own pale colour and has none.
    const box = await body.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const r = range.getBoundingClientRect();
      return { x: r.x, y: r.y, width: Math.max(1, r.width), height: Math.max(1, r.height) };
    });
    const png = await page.screenshot({ clip: box });
    const blank = await context.newPage();
    const coloured = await blank.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(bitmap, 0, 0);
      const { data } = ctx.getImageData(0, 0, bitmap.width, bitmap.height);
      let n = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i] - data[i + 2] > 90 && data[i] > 150) n++;
      return n;
    }, png.toString('base64'));
    assert.ok(coloured > 20, `the fire emoji is drawn in colour (${coloured} orange pixels)`);
    await context.close();
  });
});

describe('event cards', () => {
  test('each reader sees the card in their language, clock and time zone with markdown drawn; the poster is told where it went', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    const g = await guildOf(ana, [bo]);
    const ann = await api(`/servers/${g.id}/channels`, { token: ana.token, method: 'POST', body: { name: 'announcements', kind: 'text', announcement: true } });
    const pa = await openAs(ana, { timezoneId: 'America/New_York' });
    const pb = await openAs(bo, { locale: 'de-DE', timezoneId: 'Europe/Berlin' });

    await stage(pa).getByRole('button', { name: en['chat.schedule'] }).click();
    const dialog = pa.locator('[data-dialog="schedule-event"]');
    await dialog.locator('[data-kind="raid"]').click();
    await dialog.locator('input[name="title"]').fill('Storm **the** Ironhold');
    await dialog.locator('textarea[name="description"]').fill('Bring _potions_');
    // 18:30 UTC, typed as the poster's own local time (New York, summer time).
    await dialog.locator('input[name="startsAt"]').fill('2031-05-02T14:30');
    await dialog.getByRole('button', { name: en['createEvent.schedule'] }).click();
    await dialog.waitFor({ state: 'detached' });

    // Ana was reading #general: she is told the card went to #announcements, and can go there.
    const told = pa.locator('[data-in-page-dialog]');
    await told.getByText(en['event.postedIn'].replace('{channel}', 'announcements')).waitFor();
    await told.getByRole('button', { name: en['event.openChannel'].replace('{channel}', 'announcements') }).click();
    await stage(pa).locator('[data-testid="stage-channel"]', { hasText: 'announcements' }).waitFor();

    const cardA = stage(pa).locator('[data-event-details]');
    await cardA.waitFor();
    assert.equal(await cardA.locator('[data-embed-title] strong').innerText(), 'the');
    assert.match(await cardA.locator('[data-event-when]').innerText(), /Raid — .*2:30\s?PM.*(EDT|GMT-4)/i);
    assert.equal(await cardA.locator('[data-embed-description] em').innerText(), 'potions');
    await cardA.getByText(en['event.footer']).waitFor();

    await openChannel(pb, 'announcements');
    const cardB = stage(pb).locator('[data-event-details]');
    await cardB.waitFor();
    const when = await cardB.locator('[data-event-when]').innerText();
    assert.ok(when.startsWith(de['createEvent.kindRaid'].toUpperCase()) || when.startsWith(de['createEvent.kindRaid']), when);
    assert.match(when, /20:30/);
    assert.match(when, /MESZ|GMT\+2/);
    assert.doesNotMatch(when, /AM|PM/);
    await cardB.getByText(de['event.footer']).waitFor();
    assert.equal(await stage(pb).locator('[data-embed-description]', { hasText: '**' }).count(), 0);
    assert.equal(ann.name, 'announcements');
    await pa.context().close();
    await pb.context().close();
  });
});

/** Nothing on the page reaches past the window's right edge. */
async function fitsWidth(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}
async function inView(locator) {
  const box = await locator.boundingBox();
  const width = locator.page().viewportSize().width;
  return box !== null && box.x >= 0 && box.x + box.width <= width + 0.5;
}

describe('audio settings in the browser', () => {
  for (const width of [1280, 400]) {
    test(`push-to-talk is switched on, gets a key from a press and voice activity keeps its sensitivity (${width} px)`, async () => {
      const pia = await registerUser(uniq('pia'));
      await guildOf(pia);
      const page = await openAs(pia, { width, height: 820 });
      await page.getByTestId('user-menu').click();
      await page.getByRole('menuitem', { name: en['menu.settings'] }).click();
      const settings = page.locator('[data-dialog="settings"]');
      await settings.locator('[role="tab"][data-tab="audio"]').click();
      const mode = settings.locator('[data-field="input-mode"]');
      await mode.scrollIntoViewIfNeeded();

      await mode.locator('input[name="inputSensitivity"]').fill('40');
      await mode.getByText(en['settings.sensitivity'].replace('{value}', '40')).waitFor();
      await mode.locator('input[name="inputMode"][value="ptt"]').check();
      await mode.locator('[data-ptt-key="F8"]').waitFor();
      await mode.getByText(en['settings.pttKeyBrowserHint']).waitFor();
      await mode.locator('[data-action="record-ptt-key"]').click();
      await mode.getByRole('button', { name: en['settings.pttKeyPress'] }).waitFor();
      await page.keyboard.press('Shift+KeyG');
      await mode.locator('[data-ptt-key="Shift+G"]').waitFor();
      // The settings dialog is still open: the key press went to the recorder only.
      assert.equal(await settings.count(), 1);
      assert.ok(await inView(mode.locator('[data-action="record-ptt-key"]')), 'the key button is inside the window');
      assert.ok(await fitsWidth(page));
      assert.deepEqual(
        await page.evaluate(() => ['tmh_ptt', 'tmh_ptt_key', 'tmh_aud_sens'].map((k) => localStorage.getItem(k))),
        ['1', 'Shift+G', '40'],
      );

      // After a reload the choices are still there.
      await page.reload();
      await page.locator('main[data-page="shell"]').waitFor();
      await page.getByTestId('user-menu').click();
      await page.getByRole('menuitem', { name: en['menu.settings'] }).click();
      await settings.locator('[role="tab"][data-tab="audio"]').click();
      assert.equal(await mode.locator('input[name="inputMode"][value="ptt"]').isChecked(), true);
      await mode.locator('[data-ptt-key="Shift+G"]').waitFor();
      await mode.locator('input[name="inputMode"][value="voice"]').check();
      assert.equal(await mode.locator('input[name="inputSensitivity"]').inputValue(), '40');
      await page.context().close();
    });
  }
});

describe('ticket log', () => {
  for (const width of [1280, 400]) {
    test(`set up from the server settings: starts on a staff-only channel and warns about one every member reads (${width} px)`, async () => {
      const tom = await registerUser(uniq('tom'));
      const g = await guildOf(tom);
      const staff = await api(`/servers/${g.id}/roles`, { token: tom.token, method: 'POST', body: { name: 'Staff', permissions: 0, color: 0 } });
      const mods = await api(`/servers/${g.id}/channels`, { token: tom.token, method: 'POST', body: { name: 'mods', kind: 'text' } });
      await api(`/channels/${mods.id}`, { token: tom.token, method: 'PATCH', body: { role_ids: [staff.id] } });
      const page = await openAs(tom, { width, height: 820 });
      if (width < 500) await page.getByRole('button', { name: en['nav.channels'] }).first().click();
      await page.getByRole('button', { name: en['server.serverSettings'] }).click();
      const dialog = page.locator('[data-dialog="server-settings"]');
      await dialog.locator('[data-tab="tickets"]').click();
      const field = dialog.locator('[data-field="ticket-log"]');
      const select = field.locator('select[name="ticketLog"]');
      await field.locator(`option[value="${mods.id}"][data-everyone="false"]`).waitFor({ state: 'attached' });
      assert.equal(await select.inputValue(), mods.id);
      assert.equal(await field.locator('[data-warning="ticket-log-public"]').count(), 0);

      await select.selectOption(g.general);
      const warning = field.locator('[data-warning="ticket-log-public"]');
      await warning.waitFor();
      assert.match(await warning.innerText(), /#general/);
      assert.ok(await inView(warning), 'the warning is inside the window');
      assert.ok(await fitsWidth(page));

      await select.selectOption(mods.id);
      await warning.waitFor({ state: 'detached' });
      await field.getByRole('button', { name: en['serverSettings.save'] }).click();
      await field.getByText(en['serverSettings.saved']).waitFor();
      const saved = (await api('/servers', { token: tom.token })).find((s) => s.id === g.id);
      assert.equal(saved.ticket_log_channel_id, mods.id);
      await page.context().close();
    });
  }
});

describe('ticket log without a staff channel', () => {
  test('one is made for the roles that handle tickets and becomes the log', async () => {
    const ida = await registerUser(uniq('ida'));
    const g = await guildOf(ida);
    const mod = await api(`/servers/${g.id}/roles`, { token: ida.token, method: 'POST', body: { name: 'Mod', permissions: 64, color: 0 } });
    const page = await openAs(ida);
    await page.getByRole('button', { name: en['server.serverSettings'] }).click();
    const dialog = page.locator('[data-dialog="server-settings"]');
    await dialog.locator('[data-tab="tickets"]').click();
    const field = dialog.locator('[data-field="ticket-log"]');
    // Nothing staff-only to start on: no log is preselected.
    assert.equal(await field.locator('select[name="ticketLog"]').inputValue(), '');
    await field.locator('[data-action="create-staff-log"]').click();
    await field.getByText(en['serverSettings.saved']).waitFor();
    const channels = await api(`/servers/${g.id}/channels`, { token: ida.token });
    const log = channels.find((c) => c.name === 'ticket-log');
    assert.deepEqual(log.role_ids, [mod.id]);
    const saved = (await api('/servers', { token: ida.token })).find((s) => s.id === g.id);
    assert.equal(saved.ticket_log_channel_id, log.id);
    await field.locator(`option[value="${log.id}"][data-everyone="false"]`).waitFor({ state: 'attached' });
    assert.equal(await field.locator('[data-action="create-staff-log"]').count(), 0);
    await page.context().close();
  });
});
