// Direct messages, search, tickets, events and long histories end to end: real Chromium (one
// browser, a context per user) against the real server.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchSharedBrowser } from './lib/browser.mjs';
import { startServerWithBundle } from './lib/bundle.mjs';
import { en } from './lib/fixtures.mjs';
import { gatewayAs } from './lib/gateway.mjs';
import { restClient, uniq } from './lib/rest.mjs';
import { highlighted, messageIn, openChannel, recordHighlights, signIn, stage } from './lib/page.mjs';
import { startServer } from './lib/server.mjs';

let server;
let browser;
const rest = restClient(() => server.origin);
const { api, registerUser } = rest;

before(async () => {
  // Long histories are written through the gateway faster than a person types, and one staffer
  // opens more tickets than fit on a page of the queue.
  server = await startServerWithBundle((opts) =>
    startServer({ ...opts, extraArgs: [...opts.extraArgs, '--gateway-rate', '2000', '--max-open-tickets-per-member', '100'] }),
  );
  browser = await launchSharedBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function guildOf(owner, members) {
  const s = await rest.guildOf(owner, members);
  const channels = await api(`/servers/${s.id}/channels`, { token: owner.token });
  return { ...s, general: channels.find((c) => c.name === 'general').id };
}
const addChannel = (owner, serverId, name, extra = {}) =>
  api(`/servers/${serverId}/channels`, { token: owner.token, method: 'POST', body: { name, kind: 'text', ...extra } });

async function openAs(user) {
  const context = await browser.newContext();
  // A loaded CI machine can take a while to start a page; nothing here waits on a fixed pause.
  context.setDefaultTimeout(60000);
  const page = await signIn(await context.newPage(), server.origin, user);
  await stage(page).locator('[data-composer-input]').waitFor();
  return page;
}
const panel = (page) => page.locator('[data-panel="conversations"]');
async function say(scope, text) {
  const input = scope.locator('[data-composer-input]');
  await input.fill(text);
  await input.press('Enter');
}

describe('direct messages', () => {
  test('a conversation new to the reader counts unread until opened, and both sides chat live', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    await guildOf(ana, [bo]);
    const pa = await openAs(ana);
    const pb = await openAs(bo);
    // Bo's page was loaded before the conversation existed.
    await api('/dms', { token: ana.token, method: 'POST', body: { user_id: bo.id } });

    await pa.getByRole('button', { name: en['server.directMessages'] }).click();
    await panel(pa).locator(`[data-conversation="${bo.name}"]`).click();
    await panel(pa).locator('[data-testid="dm-header"]', { hasText: bo.name }).waitFor();
    assert.equal(
      await panel(pa).locator('[data-composer-input]').getAttribute('placeholder'),
      en['composer.messageUser'].replace('{user}', bo.name),
    );
    await say(panel(pa), 'meet at the keep');
    await say(panel(pa), 'bring rope');
    await messageIn(panel(pa), 'bring rope').waitFor();

    const badge = pb.getByRole('button', { name: en['server.directMessages'] }).locator('[data-testid="unread-badge"]');
    await badge.filter({ hasText: '2' }).waitFor();
    await pb.getByRole('button', { name: en['server.directMessages'] }).click();
    const row = panel(pb).locator(`[data-conversation="${ana.name}"]`);
    assert.equal(await row.locator('[data-testid="dm-unread"]').innerText(), '2');
    await row.click();
    await messageIn(panel(pb), 'meet at the keep').waitFor();
    await badge.waitFor({ state: 'detached' });
    await row.locator('[data-testid="dm-unread"]').waitFor({ state: 'detached' });

    await say(panel(pb), 'on my way');
    await messageIn(panel(pa), 'on my way').waitFor();
    // An open, focused conversation counts nothing.
    assert.equal(await pa.getByRole('button', { name: en['server.directMessages'] }).locator('[data-testid="unread-badge"]').count(), 0);

    // Closed again, the conversation counts once more.
    await panel(pb).getByRole('button', { name: en['common.close'] }).click();
    await panel(pb).waitFor({ state: 'detached' });
    await say(panel(pa), 'hurry');
    await badge.filter({ hasText: '1' }).waitFor();
    await pa.context().close();
    await pb.context().close();
  });

  test('the panel is dragged by its header and stops at the window edge', async () => {
    const ana = await registerUser(uniq('ana'));
    await guildOf(ana, []);
    const pa = await openAs(ana);
    await pa.getByRole('button', { name: en['server.directMessages'] }).click();
    const header = panel(pa).locator('header').first();
    const box = await header.boundingBox();
    await pa.mouse.move(box.x + 20, box.y + 10);
    await pa.mouse.down();
    await pa.mouse.move(5000, 5000, { steps: 4 });
    await pa.mouse.up();
    const after = await panel(pa).boundingBox();
    const vp = pa.viewportSize();
    assert.equal(Math.round(after.x + after.width), vp.width);
    assert.equal(Math.round(after.y + after.height), vp.height);
    await pa.context().close();
  });
});

describe('search', () => {
  test('a hit older than the loaded page opens its channel on it; hidden channels never match', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    const g = await guildOf(ana, [bo]);
    await addChannel(ana, g.id, 'second');
    const staff = await addChannel(ana, g.id, 'staff');
    const role = await api(`/servers/${g.id}/roles`, { token: ana.token, method: 'POST', body: { name: 'Staff', permissions: 0 } });
    await api(`/channels/${staff.id}`, { token: ana.token, method: 'PATCH', body: { name: 'staff', role_ids: [role.id] } });
    const gw = await gatewayAs(server.origin, ana.token);
    const target = await gw.say(g.general, 'the wyvern nests above the quarry');
    for (let i = 0; i < 70; i++) await gw.say(g.general, `filler ${i}`);
    await gw.say(staff.id, 'staff only: wyvern bounty doubled');
    gw.close();

    const pb = await openAs(bo);
    await openChannel(pb, 'second');
    await pb.getByRole('button', { name: en['nav.searchMessages'] }).first().click();
    const field = pb.locator('input[name="search"]');
    await field.fill('w');
    assert.equal(await pb.locator('[data-search-hit]').count(), 0);
    assert.equal(await pb.getByText(en['search.searching']).count(), 0);
    await field.fill('WYVERN');
    const hit = pb.locator('[data-search-hit]');
    await hit.first().waitFor();
    assert.equal(await hit.count(), 1);
    assert.equal(await hit.locator('mark').innerText(), 'wyvern');
    await recordHighlights(pb);
    await hit.click();
    await stage(pb).locator('[data-testid="stage-channel"]', { hasText: 'general' }).waitFor();
    await highlighted(pb, { id: `msg-${target.id}` });

    await pb.getByRole('button', { name: en['nav.searchMessages'] }).first().click();
    await pb.locator('input[name="search"]').fill('bounty');
    await pb.getByText(en['search.noMatches']).waitFor();
    await pb.context().close();
  });
});

describe('search in encrypted channels', () => {
  /** Waits for the page's key manager to load: it saves its engine state as soon as it has. */
  const waitForEncryption = (page) =>
    page.waitForFunction(() => Object.keys(localStorage).some((k) => k.startsWith('tmh_mls_state_')), null, { polling: 250 });

  /**
   * Searches from a fresh dialog until `expected` hits show (the on-device index attaches once
   * the key manager has loaded, which a page that just started may not have done yet); returns
   * the hits as { id, local, label }.
   */
  async function searchFor(page, query, expected) {
    const deadline = Date.now() + 30000;
    for (;;) {
      await page.keyboard.press('Escape').catch(() => {});
      await page.locator('input[name="search"]').waitFor({ state: 'detached' });
      await page.getByRole('button', { name: en['nav.searchMessages'] }).first().click();
      await page.locator('input[name="search"]').fill(query);
      const results = page.locator('[data-search-results]');
      await results.locator('[data-search-hit]').or(results.getByText(en['search.noMatches'])).first().waitFor();
      const hits = await results.locator('[data-search-hit]').evaluateAll((els) =>
        els.map((el) => ({
          id: el.getAttribute('data-search-hit'),
          local: el.hasAttribute('data-search-local'),
          label: el.querySelector('[data-testid="search-on-device"]')?.textContent ?? null,
        })),
      );
      if (hits.length === expected || Date.now() > deadline) return hits;
      await page.waitForTimeout(500);
    }
  }

  /** Ana founds an encrypted "vault" from the dialog and writes in it; Bo reads it there. */
  async function vaultWithSecret(pa, pb) {
    await pa.getByRole('button', { name: en['server.createChannel'] }).click();
    const dlg = pa.locator('[data-dialog="create-channel"]');
    await dlg.locator('input[name="channelName"]').fill('vault');
    await dlg.locator('input[name="e2ee"]').check();
    await dlg.locator('button[type="submit"]').click();
    await dlg.waitFor({ state: 'detached' });
    await openChannel(pa, 'vault');
    await say(stage(pa), 'the wyrm hoard lies beneath Élan ridge');
    await messageIn(stage(pa), 'the wyrm hoard lies').waitFor();
    await openChannel(pb, 'vault');
    await messageIn(stage(pb), 'the wyrm hoard lies').waitFor({ timeout: 30000 });
  }

  /** Waits until the page's stored search records name exactly `servers` (written a moment after indexing). */
  async function storedFor(page, servers) {
    const deadline = Date.now() + 30000;
    for (;;) {
      const now = await indexedServers(page);
      if (JSON.stringify(now) === JSON.stringify(servers)) return;
      assert.ok(Date.now() < deadline, `stored search records name ${JSON.stringify(now)}`);
      await page.waitForTimeout(200);
    }
  }

  /** The servers named in the page's stored search records. */
  const indexedServers = (page) =>
    page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const open = indexedDB.open('tmh_mls');
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const r = open.result.transaction('ix').objectStore('ix').getAll();
            r.onsuccess = () => {
              open.result.close();
              resolve([...new Set(r.result.map((x) => x.serverId))]);
            };
            r.onerror = () => reject(r.error);
          };
        }),
    );

  test('the reader finds encrypted messages on this device, marked so, beside the server’s hits; after losing the channel they no longer match', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    const g = await guildOf(ana, [bo]);
    const pa = await openAs(ana);
    const pb = await openAs(bo);
    await waitForEncryption(pa);
    await waitForEncryption(pb);

    await vaultWithSecret(pa, pb);
    await say(stage(pb), 'counting the HOARD now');
    await messageIn(stage(pb), 'counting the HOARD now').waitFor();
    const vault = (await api(`/servers/${g.id}/channels`, { token: ana.token })).find((c) => c.name === 'vault');
    const [counting, wyrm] = await api(`/channels/${vault.id}/messages?limit=50`, { token: bo.token });
    assert.equal(wyrm.body, '');
    const gw = await gatewayAs(server.origin, ana.token);
    const plain = await gw.say(g.general, 'hoard tax is due');
    gw.close();

    // Newest first across both; only the encrypted ones carry the mark.
    await openChannel(pb, 'general');
    const label = en['search.onDeviceOnly'];
    assert.deepEqual(await searchFor(pb, 'hoard', 3), [
      { id: plain.id, local: false, label: null },
      { id: counting.id, local: true, label },
      { id: wyrm.id, local: true, label },
    ]);
    // Accents and letter case do not matter; a word start is enough; every word must be found.
    assert.deepEqual(await searchFor(pb, 'elan', 1), [{ id: wyrm.id, local: true, label }]);
    assert.equal(await pb.locator(`[data-search-hit="${wyrm.id}"] mark`).innerText(), 'Élan');
    assert.deepEqual(await searchFor(pb, 'WYR ridge', 1), [{ id: wyrm.id, local: true, label }]);
    assert.deepEqual(await searchFor(pb, 'wyrm tax', 0), []);

    // A local hit opens its channel on the message, like the server's.
    await searchFor(pb, 'elan', 1);
    await recordHighlights(pb);
    await pb.locator(`[data-search-hit="${wyrm.id}"]`).click();
    await stage(pb).locator('[data-testid="stage-channel"]', { hasText: 'vault' }).waitFor();
    await highlighted(pb, { id: `msg-${wyrm.id}` });

    // The index outlives a reload: found again before the channel is opened.
    await openChannel(pb, 'general');
    await pb.reload();
    await stage(pb).locator('[data-testid="stage-channel"]', { hasText: 'general' }).waitFor();
    assert.deepEqual((await searchFor(pb, 'hoard', 3)).map((h) => h.id), [plain.id, counting.id, wyrm.id]);

    // The vault is restricted to a role Bo lacks: once it leaves his list, nothing of it matches.
    const role = await api(`/servers/${g.id}/roles`, { token: ana.token, method: 'POST', body: { name: 'Keepers', permissions: 0 } });
    await api(`/channels/${vault.id}`, { token: ana.token, method: 'PATCH', body: { name: 'vault', role_ids: [role.id] } });
    await pb.keyboard.press('Escape');
    await pb.locator('[data-channel="vault"]').waitFor({ state: 'detached' });
    assert.deepEqual(await searchFor(pb, 'hoard', 1), [{ id: plain.id, local: false, label: null }]);
    assert.deepEqual(await searchFor(pb, 'elan', 0), []);
    await pa.context().close();
    await pb.context().close();
  });

  test('removed from the server, the reader’s encrypted hits are dropped at once and do not come back with a new invite', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    const g = await guildOf(ana, [bo]);
    const pa = await openAs(ana);
    const pb = await openAs(bo);
    await waitForEncryption(pa);
    await waitForEncryption(pb);
    await vaultWithSecret(pa, pb);
    await openChannel(pb, 'general');
    assert.equal((await searchFor(pb, 'wyrm', 1)).length, 1);
    await pb.keyboard.press('Escape');
    await storedFor(pb, [g.id]);

    await api(`/servers/${g.id}/members/${bo.id}`, { token: ana.token, method: 'DELETE' });
    await pb.getByTestId('server-name').waitFor({ state: 'detached' });
    await storedFor(pb, []);

    // Back with a new invite, in the same page: the vault matches nothing until it is read again.
    const { code } = await api(`/servers/${g.id}/invites`, { token: ana.token, method: 'POST', body: {} });
    await pb.locator('[data-dialog="welcome"]').waitFor();
    await pb.keyboard.press('Escape');
    await pb.locator('[data-dialog="welcome"]').waitFor({ state: 'detached' });
    await stage(pb).getByRole('button', { name: en['serverPanel.joinWithCodeCta'] }).click();
    const join = pb.locator('[data-dialog="join-server"]');
    await join.locator('input[name="invite"]').fill(code);
    await join.locator('button[type="submit"]').click();
    await join.waitFor({ state: 'detached' });
    await pb.locator('[data-channel="vault"]').waitFor();
    await stage(pb).locator('[data-testid="stage-channel"]', { hasText: 'general' }).waitFor();
    assert.deepEqual(await searchFor(pb, 'wyrm', 0), []);
    await pb.keyboard.press('Escape');
    await openChannel(pb, 'vault');
    await messageIn(stage(pb), 'the wyrm hoard lies').waitFor();
    await openChannel(pb, 'general');
    assert.equal((await searchFor(pb, 'wyrm', 1)).length, 1);
    await pa.context().close();
    await pb.context().close();
  });
});

describe('tickets', () => {
  test('a member opens a ticket, staff claim it into a DM and close it; the log channel shows each step', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    const g = await guildOf(ana, [bo]);
    const log = await addChannel(ana, g.id, 'ticket-log');
    await api(`/servers/${g.id}`, { token: ana.token, method: 'PATCH', body: { ticket_log_channel_id: log.id } });
    const pa = await openAs(ana);
    const pb = await openAs(bo);

    // Members get the form but not the queue.
    assert.equal(await pb.getByRole('button', { name: 'Support tickets (staff)' }).count(), 0);
    await pb.getByRole('button', { name: 'Submit a support ticket' }).click();
    const submit = pb.getByRole('button', { name: 'Submit ticket' });
    await pb.locator('input[name="subject"]').fill('Voice drops');
    assert.equal(await submit.isDisabled(), true);
    await pb.locator('textarea[name="body"]').fill('Every ten minutes on desktop.');
    await submit.click();
    await pb.getByText('Ticket #1 submitted').waitFor();
    await pb.getByRole('button', { name: 'Done' }).click();

    await pa.getByRole('button', { name: 'Support tickets (staff)' }).click();
    const ticket = pa.locator('[data-ticket="1"]');
    await ticket.locator('[data-badge]', { hasText: 'Unclaimed' }).waitFor();
    await ticket.getByRole('button', { name: 'Claim & DM' }).click();
    await panel(pa).locator('[data-testid="dm-header"]', { hasText: bo.name }).waitFor();
    await say(panel(pa), 'looking into it');
    await panel(pa).getByRole('button', { name: en['common.close'] }).click();

    await pa.getByRole('button', { name: 'Support tickets (staff)' }).click();
    await ticket.locator('[data-badge]', { hasText: 'Claimed' }).waitFor();
    assert.match(await ticket.innerText(), new RegExp(`handled by ${ana.name}`));
    await ticket.getByRole('button', { name: 'Close…' }).click();
    await ticket.locator('textarea[name="resolution"]').fill('Updated the audio driver.');
    await ticket.getByRole('button', { name: 'Post fix & close' }).click();
    await ticket.locator('[data-badge]', { hasText: 'Closed' }).waitFor();
    assert.match(await ticket.innerText(), /Resolution:\s*Updated the audio driver\./);
    await pa.keyboard.press('Escape');

    await openChannel(pa, 'ticket-log');
    const titles = stage(pa).locator('[data-embed-title]');
    await titles.nth(2).waitFor();
    assert.deepEqual(
      (await titles.allInnerTexts()).map((t) => t.replace(/:.*/, '')),
      ['🎫 Ticket #1 opened', '🎫 Ticket #1 claimed', '🎫 Ticket #1 closed'],
    );

    // The member reads the claim and the fix in their direct messages.
    await pb.getByRole('button', { name: en['server.directMessages'] }).click();
    await panel(pb).locator(`[data-conversation="${ana.name}"]`).click();
    await messageIn(panel(pb), 'looking into it').waitFor();
    await messageIn(panel(pb), 'Updated the audio driver.').waitFor();
    await pa.context().close();
    await pb.context().close();
  });
  test('the queue reads a page at a time; older tickets load on request and stay shown after a close', async () => {
    const ana = await registerUser(uniq('ana'));
    const g = await guildOf(ana, []);
    for (let i = 1; i <= 55; i++) {
      await api(`/servers/${g.id}/tickets`, { token: ana.token, method: 'POST', body: { subject: `case ${i}`, body: 'details' } });
    }
    // The log is set afterwards, so the channel is not flooded with 55 posts.
    const log = await addChannel(ana, g.id, 'ticket-log');
    await api(`/servers/${g.id}`, { token: ana.token, method: 'PATCH', body: { ticket_log_channel_id: log.id } });
    const pa = await openAs(ana);

    await pa.getByRole('button', { name: 'Support tickets (staff)' }).click();
    await pa.locator('[data-ticket="55"]').waitFor();
    await pa.locator('[data-ticket="6"]').waitFor();
    assert.equal(await pa.locator('[data-ticket]').count(), 50);
    const older = pa.getByRole('button', { name: en['tickets.loadOlder'] });
    await older.click();
    await pa.locator('[data-ticket="1"]').waitFor();
    await older.waitFor({ state: 'detached' });
    assert.equal(await pa.locator('[data-ticket]').count(), 55);

    const second = pa.locator('[data-ticket="2"]');
    await second.getByRole('button', { name: 'Close…' }).click();
    await second.locator('textarea[name="resolution"]').fill('Sorted.');
    await second.getByRole('button', { name: 'Post fix & close' }).click();
    await second.locator('[data-badge]', { hasText: 'Closed' }).waitFor();
    assert.equal(await pa.locator('[data-ticket]').count(), 55);
    await pa.context().close();
  });
});

describe('events', () => {
  test('a scheduled event posts its card; sign-ups show live on both sides and the latest answer wins', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    await guildOf(ana, [bo]);
    const pa = await openAs(ana);
    const pb = await openAs(bo);
    assert.equal(await stage(pb).getByRole('button', { name: en['chat.schedule'] }).count(), 0);

    await stage(pa).getByRole('button', { name: en['chat.schedule'] }).click();
    const dialog = pa.locator('[data-dialog="schedule-event"]');
    const go = dialog.getByRole('button', { name: en['createEvent.schedule'] });
    await dialog.locator('[data-kind="siege"]').click();
    await dialog.locator('input[name="title"]').fill('Storm the Ironhold');
    assert.equal(await go.isDisabled(), true); // no time yet
    await dialog.locator('input[name="startsAt"]').fill('2031-05-02T20:30');
    await go.click();
    await dialog.waitFor({ state: 'detached' });

    const cardOf = (page) => stage(page).locator('[data-event-card]');
    await cardOf(pb).waitFor();
    assert.match(await stage(pb).locator('[data-embed-title]').innerText(), /📅 Storm the Ironhold/);
    assert.match(await stage(pb).locator('[data-embed]').innerText(), /SIEGE/);

    await cardOf(pa).locator('[data-signup="tank"]').click();
    await cardOf(pb).locator('[data-slot-line="tank"]', { hasText: ana.name }).waitFor();
    await cardOf(pb).locator('[data-signup="healer"]').click();
    await cardOf(pa).locator('[data-slot-line="healer"]', { hasText: bo.name }).waitFor();
    assert.match(await cardOf(pa).locator('[data-signup-summary]').innerText(), /2 going/);

    // Bo changes his mind: tank now; the healer line goes away everywhere.
    await cardOf(pb).locator('[data-signup="tank"]').click();
    await cardOf(pa).locator('[data-slot-line="tank"]', { hasText: 'Tank (2)' }).waitFor();
    assert.equal(await cardOf(pa).locator('[data-slot-line="healer"]').count(), 0);
    // Out removes him from every list and count.
    await cardOf(pb).locator('[data-signup="out"]').click();
    await cardOf(pa).locator('[data-slot-line="tank"]', { hasText: 'Tank (1)' }).waitFor();
    await pa.context().close();
    await pb.context().close();
  });
});

describe('history', () => {
  test('scrolling up through 300 messages reaches the first, keeping the message being read in place', async () => {
    const ana = await registerUser(uniq('ana'));
    const g = await guildOf(ana, []);
    const gw = await gatewayAs(server.origin, ana.token);
    for (let i = 0; i < 300; i++) await gw.say(g.general, `line ${String(i).padStart(3, '0')}`);
    gw.close();
    const pa = await openAs(ana);
    const list = stage(pa).locator('[data-message-list]');
    await messageIn(stage(pa), 'line 299').waitFor();
    assert.equal(await stage(pa).locator('[data-message]').count(), 50);

    let drift = 0;
    for (let round = 0; round < 12 && (await messageIn(stage(pa), 'line 000').count()) === 0; round++) {
      const count = await stage(pa).locator('[data-message]').count();
      const reading = stage(pa).locator('[data-message]').first();
      const id = await reading.getAttribute('id');
      // Where that message sits once the list is scrolled to the very top.
      const atTop = (await pa.locator('#' + id).boundingBox()).y + (await list.evaluate((el) => el.scrollTop));
      await list.evaluate((el) => (el.scrollTop = 0));
      await pa.waitForFunction((n) => document.querySelectorAll('section[data-region="stage"] [data-message]').length > n, count);
      await pa.waitForTimeout(50);
      const after = (await pa.locator('#' + id).boundingBox()).y;
      drift = Math.max(drift, Math.abs(after - atTop));
    }
    await messageIn(stage(pa), 'line 000').waitFor({ state: 'attached' });
    assert.equal(await stage(pa).locator('[data-message]').count(), 300);
    // The message at the top when the page came in stays where the reader saw it.
    assert.ok(drift < 5, `the message being read moved by ${drift}px`);
    await pa.context().close();
  });
});
