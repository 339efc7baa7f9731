// Text chat end to end in real Chromium against the real server: two users chatting live both
// ways, the GIF picker on a stand-in GIF service, and an encrypted channel.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeAll, launchBrowser } from './lib/browser.mjs';
import { startServerWithBundle } from './lib/bundle.mjs';
import { en, PNG } from './lib/fixtures.mjs';
import { startGifService } from './lib/gif-standin.mjs';
import { restClient, uniq } from './lib/rest.mjs';
import { highlighted, messageIn, openChannel, recordHighlights, signIn, stage } from './lib/page.mjs';
import { startServer } from './lib/server.mjs';

let server;
let gif;
const browsers = [];
// The GIF picker's quiet time before it searches (GIF_DEBOUNCE_MS in the composer).
const GIF_PAUSE_MS = 350;

const { api, registerUser, guildOf, joinGuild } = restClient(() => server.origin);
const addChannel = (owner, serverId, name, extra = {}) =>
  api(`/servers/${serverId}/channels`, { token: owner.token, method: 'POST', body: { name, kind: 'text', ...extra } });

/** A signed-in page of its own browser profile (each user keeps their own local store). */
async function openAs(user) {
  const b = await launchBrowser();
  browsers.push(b);
  return signIn(await b.context.newPage(), server.origin, user);
}
// A composer squeezed by an open thread folds its tools into one menu; use whichever is shown.
async function composerTool(page, name) {
  const direct = stage(page).getByRole('button', { name });
  if (await direct.count()) return direct.click();
  await stage(page).locator('[data-composer-tools]').click();
  await page.getByRole('menuitem', { name }).click();
}
async function say(page, text, scope = stage(page)) {
  const input = scope.locator('[data-composer-input]');
  await input.fill(text);
  await input.press('Enter');
}
async function act(page, msg, label) {
  await page.mouse.move(1, 1);
  await msg.hover();
  await msg.getByRole('button', { name: label, exact: true }).click();
}

before(async () => {
  gif = await startGifService();
  // The GIF service's origin and key are build-time settings of the bundle.
  process.env.VITE_GIF_ORIGIN = gif.origin;
  process.env.VITE_GIF_KEY = 'test-gif-key';
  server = await startServerWithBundle(startServer);
});
after(async () => {
  const blocked = await closeAll(browsers).then(() => null, (e) => e);
  await server?.stop();
  await gif?.stop();
  if (blocked) throw blocked;
});

describe('chat', () => {
  test('two users chat live both ways: reply, reactions, pins, thread, edit, delete, forward, image, embed', async () => {
    const ana = await registerUser(uniq('ana'));
    const bo = await registerUser(uniq('bo'));
    const guild = await guildOf(ana, [bo]);
    await addChannel(ana, guild.id, 'second');
    const pa = await openAs(ana);
    const pb = await openAs(bo);
    await stage(pa).locator('[data-composer-input]').waitFor();
    await stage(pb).locator('[data-composer-input]').waitFor();

    // Ana → Bo, with a bold run.
    await say(pa, 'hold the **east** gate');
    const first = messageIn(stage(pb), 'hold the east gate');
    await first.waitFor();
    assert.equal(await first.locator('strong').innerText(), 'east');

    // Bo replies; Ana sees the quote.
    await act(pb, first, en['message.reply']);
    await stage(pb).locator('[data-reply-banner]').waitFor();
    await say(pb, 'on my way');
    const reply = messageIn(stage(pa), 'on my way');
    await reply.waitFor();
    assert.match(await reply.locator('[data-reply-quote]').innerText(), /hold the east gate/);
    assert.equal(await stage(pb).locator('[data-reply-banner]').count(), 0);

    // A reaction toggles: on, then off again from the pill.
    const firstOnA = messageIn(stage(pa), 'hold the east gate');
    await act(pb, first, en['message.react']);
    await first.locator('[data-palette]').getByRole('button', { name: '🔥' }).click();
    await firstOnA.locator('[data-reactions]', { hasText: '🔥1' }).waitFor();
    await first.locator('[data-reactions] button', { hasText: '🔥' }).and(first.locator('[data-reacted="true"]')).waitFor();
    await first.locator('[data-reactions] button', { hasText: '🔥' }).click();
    await firstOnA.locator('[data-reactions]').waitFor({ state: 'detached' });

    // Ana pins; Bo sees the mark and the pin in the panel; Ana unpins from her panel.
    await act(pa, firstOnA, en['message.pin']);
    await first.locator('[data-pinned]').waitFor();
    await pb.locator('[data-pins-count]', { hasText: '1' }).waitFor();
    await pb.locator('[data-pins-toggle]').click();
    const pin = pb.locator('[data-pins-panel] [data-pin]', { hasText: 'hold the east gate' });
    await recordHighlights(pb);
    await pin.getByRole('button', { name: en['pins.jump'] }).click();
    await pb.locator('[data-pins-panel]').waitFor({ state: 'detached' });
    await highlighted(pb, { text: 'hold the east gate' });
    await first.and(pb.locator('[data-highlighted="true"]')).waitFor({ state: 'detached', timeout: 4000 });
    await pa.locator('[data-pins-count]', { hasText: '1' }).waitFor();
    await pa.locator('[data-pins-toggle]').click();
    await pa.locator('[data-pins-panel]').getByRole('button', { name: en['pins.unpin'] }).click();
    await first.locator('[data-pinned]').waitFor({ state: 'detached' });
    await pa.locator('[data-pins-panel]').getByText(en['pins.emptyTitle']).waitFor();
    await pa.keyboard.press('Escape');
    await pa.locator('[data-pins-panel]').waitFor({ state: 'detached' });

    // A thread: Bo answers in it, Ana sees the counter and opens it.
    await act(pb, first, en['message.replyInThread']);
    const threadB = pb.locator('[data-thread-panel]');
    await threadB.waitFor();
    await say(pb, 'scouts report clear', threadB);
    await threadB.locator('[data-message]', { hasText: 'scouts report clear' }).waitFor();
    await firstOnA.locator('[data-thread-count]', { hasText: '1 reply' }).click();
    await pa.locator('[data-thread-panel] [data-message]', { hasText: 'scouts report clear' }).waitFor();
    assert.equal(await messageIn(stage(pa), 'scouts report clear').count(), 0);

    // Ana edits her message in place; Bo sees the new text.
    await act(pa, firstOnA, en['message.more']);
    await firstOnA.getByRole('menuitem', { name: en['message.edit'] }).click();
    // While editing, the body gives way to the box, so the message no longer matches its old text.
    const editForm = stage(pa).locator('[data-edit-form]');
    const editBox = editForm.getByRole('textbox', { name: en['message.editPrompt'] });
    await editBox.fill('hold the west gate');
    await editBox.press('Enter');
    await editForm.waitFor({ state: 'detached' });
    await messageIn(stage(pb), 'hold the west gate').waitFor();
    // The edit is marked, and Bo's quote of it follows without a reload.
    assert.equal(await messageIn(stage(pb), 'hold the west gate').locator('[data-edited]').innerText(), en['message.edited']);
    await messageIn(stage(pb), 'on my way').locator('[data-reply-quote]', { hasText: 'hold the west gate' }).waitFor();

    // Bo forwards Ana's message to #second.
    const edited = messageIn(stage(pb), 'hold the west gate');
    await act(pb, edited, en['message.more']);
    await edited.getByRole('menuitem', { name: en['message.forward'] }).click();
    const dialog = pb.locator('[data-dialog="forward"]');
    await dialog.locator('select[name="channel"] option', { hasText: '#second' }).waitFor({ state: 'attached' });
    await dialog.locator('select[name="channel"]').selectOption({ label: '#second' });
    await dialog.getByRole('button', { name: en['forward.forward'] }).click();
    await dialog.getByRole('button', { name: en['forward.forwarded'] }).waitFor();
    await dialog.waitFor({ state: 'detached' });

    // An image upload and an embed from Bo into #second; Ana reads them there.
    await openChannel(pb, 'second');
    await stage(pb).locator('input[data-input="image"]').setInputFiles({ name: 'map.png', mimeType: 'image/png', buffer: PNG });
    await stage(pb).locator('[data-pending-attachment="map.png"] img').waitFor();
    await composerTool(pb, en['composer.richEmbed']);
    const builder = pb.locator('[data-dialog="embed"]');
    await builder.locator('input[name="title"]').fill('Siege plan');
    await builder.locator('textarea[name="description"]').fill('Rams at dawn');
    await builder.locator('select[name="titleSize"]').selectOption('xl');
    await pb.getByRole('button', { name: en['embed.addButton'] }).click();
    await say(pb, 'the map');
    await openChannel(pa, 'second');
    await messageIn(stage(pa), 'hold the west gate').waitFor();
    const withMap = messageIn(stage(pa), 'the map');
    await withMap.locator('img[data-attachment-image]').waitFor();
    assert.ok(await withMap.locator('img[data-attachment-image]').evaluate((img) => img.complete && img.naturalWidth === 1));
    assert.equal(await withMap.locator('[data-embed-title]').innerText(), 'Siege plan');
    assert.equal(await withMap.locator('[data-embed-title]').evaluate((e) => getComputedStyle(e).fontSize), '30px');

    // Ana deletes her first message in #general; it goes away for Bo.
    await openChannel(pa, 'general');
    await openChannel(pb, 'general');
    const mine = messageIn(stage(pa), 'hold the west gate');
    await act(pa, mine, en['message.more']);
    await mine.getByRole('menuitem', { name: en['message.delete'] }).click();
    await pa.locator('[data-in-page-dialog="confirm"]').getByRole('button', { name: en['message.delete'] }).click();
    await messageIn(stage(pb), 'hold the west gate').waitFor({ state: 'detached' });
    await messageIn(stage(pb), 'on my way').locator('[data-reply-gone]').waitFor();
  });

  test('the GIF picker searches the GIF service once per pause and sends the pick as an attachment', async () => {
    const ana = await registerUser(uniq('gifa'));
    const bo = await registerUser(uniq('gifb'));
    await guildOf(ana, [bo]);
    const pa = await openAs(ana);
    const pb = await openAs(bo);
    await composerTool(pa, en['composer.gif']);
    const picker = pa.locator('[data-dialog="gif"]');
    await picker.locator('[data-gif="trending-1"]').waitFor();
    // The page's time stands still while typing, so a slow machine cannot put a pause between keys.
    await pa.clock.install();
    gif.requests.length = 0;
    // The page's clock starts at the real time; a jump of a few seconds keeps the pause ahead of it
    // however slow the machine is.
    await pa.clock.pauseAt(Date.now() + 5000);
    await picker.locator('input').pressSequentially('wolf', { delay: 40 });
    await pa.clock.runFor(GIF_PAUSE_MS - 50);
    assert.deepEqual(gif.requests, [], 'no search before the pause has passed');
    await pa.clock.runFor(100);
    await pa.clock.resume();
    await picker.locator('[data-gif="wolf-1"]').waitFor();
    assert.deepEqual(gif.requests, [
      { path: '/v1/gifs/search', params: { api_key: 'test-gif-key', q: 'wolf', limit: '24', rating: 'pg-13' } },
    ]);
    assert.equal(await picker.locator('[data-gif="broken"]').count(), 0);
    await picker.locator('[data-gif="wolf-2"]').click();
    await picker.waitFor({ state: 'detached' });
    await stage(pa).locator('[data-composer-input]').press('Enter');
    const img = stage(pb).locator(`img[data-attachment-image][src="${gif.origin}/media/wolf-2.gif"]`);
    await img.waitFor();
  });

  test('an encrypted channel: both read each other, the server holds ciphertext only, a late member reads after a reopen, a reload keeps plaintext', async () => {
    const ana = await registerUser(uniq('enca'));
    const bo = await registerUser(uniq('encb'));
    const cy = await registerUser(uniq('encc'));
    const guild = await guildOf(ana, [bo]);
    const pa = await openAs(ana);
    const pb = await openAs(bo);
    await stage(pb).locator('[data-composer-input]').waitFor();

    // Ana creates the channel from the dialog, which founds its group when encryption has loaded.
    await waitForEncryption(pa);
    await pa.getByRole('button', { name: en['server.createChannel'] }).click();
    const dlg = pa.locator('[data-dialog="create-channel"]');
    await dlg.locator('input[name="channelName"]').fill('vault');
    await dlg.locator('input[name="e2ee"]').check();
    await dlg.locator('button[type="submit"]').click();
    await dlg.waitFor({ state: 'detached' });
    await openChannel(pa, 'vault');
    await stage(pa).locator('[data-composer-input]').waitFor();
    assert.equal(await stage(pa).getByRole('button', { name: en['composer.gif'] }).count(), 0);

    await say(pa, 'the key is under the stone');
    await messageIn(stage(pa), 'the key is under the stone').waitFor();
    await openChannel(pb, 'vault');
    await messageIn(stage(pb), 'the key is under the stone').waitFor({ timeout: 30000 });
    await say(pb, 'understood, burning this');
    await messageIn(stage(pa), 'understood, burning this').waitFor();

    const channels = await api(`/servers/${guild.id}/channels`, { token: ana.token });
    const vault = channels.find((c) => c.name === 'vault');
    const stored = await api(`/channels/${vault.id}/messages?limit=50`, { token: ana.token });
    assert.equal(stored.length, 2);
    for (const m of stored) {
      assert.equal(m.body, '');
      assert.ok(m.ciphertext && m.ciphertext.length > 40);
      assert.ok(!Buffer.from(m.ciphertext, 'base64').toString('latin1').includes('stone'));
    }

    // Cy joins later and starts the client (publishing key packages). Ana has left the vault, so
    // nothing brings Cy in until she opens it again: an open encrypted channel adds newcomers at once.
    await openChannel(pa, 'general');
    await joinGuild(ana, cy, guild.id);
    const pc = await openAs(cy);
    await waitForEncryption(pc);
    // Cy is not in the group yet: the page says why, and each locked message says why in its tooltip.
    await openChannel(pc, 'vault');
    const waiting = stage(pc).locator('[data-e2ee-notice="waiting"]');
    await waiting.waitFor();
    assert.equal(await waiting.innerText(), en['chat.waitingForKeyHolder']);
    const locked = stage(pc).locator('[data-locked]');
    await locked.first().waitFor();
    assert.equal(await locked.first().getAttribute('title'), en['chat.lockedUnreadable']);
    // A send is refused in an in-page box that says why (no browser alert); the typed text stays.
    await say(pc, 'may I speak?');
    const refused = pc.locator('[data-in-page-dialog="alert"]');
    await refused.waitFor();
    const flat = (text) => text.replace(/\s+/g, ' ').trim();
    assert.equal(flat(await refused.locator('[data-dialog-message]').innerText()), flat(en['chat.notInEncryptedGroup']));
    await refused.getByRole('button', { name: en['common.ok'] }).click();
    await refused.waitFor({ state: 'detached' });
    assert.equal(await stage(pc).locator('[data-composer-input]').inputValue(), 'may I speak?');
    await stage(pc).locator('[data-composer-input]').fill('');
    // Ana's member list has Cy (the join reloads it), so the reopening adds Cy to the group.
    await pa.locator('[data-drawer="members"] li', { hasText: cy.name }).waitFor({ state: 'attached' });
    await openChannel(pa, 'vault');
    await openChannel(pc, 'vault');
    await waiting.waitFor({ state: 'detached', timeout: 30000 });
    await say(pa, 'welcome, cy');
    await messageIn(stage(pc), 'welcome, cy').waitFor({ timeout: 30000 });
    assert.equal(await messageIn(stage(pc), '🔒 …').count() >= 1, true);

    // A reload shows Ana's history from the plaintext cache.
    await pa.reload();
    await openChannel(pa, 'vault');
    await messageIn(stage(pa), 'the key is under the stone').waitFor();
    await messageIn(stage(pa), 'understood, burning this').waitFor();
  });
});

/** Waits for the page's key manager to load: it saves its engine state as soon as it has. */
async function waitForEncryption(page) {
  await page.waitForFunction(() => Object.keys(localStorage).some((k) => k.startsWith('tmh_mls_state_')), null, {
    timeout: 30000,
    polling: 250,
  });
}
