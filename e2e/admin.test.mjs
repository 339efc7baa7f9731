// Running a guild from the client in real Chromium against the real server: roles and their order,
// a moderator's reach, role-restricted and read-only channels taking effect live, presence, the
// invite dialog, the list of invites and revoking one, channel topics, kicks and bans from the member
// cards, custom emoji, renaming and deleting.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeAll, launchBrowser } from './lib/browser.mjs';
import { startServerWithBundle } from './lib/bundle.mjs';
import { en, PNG } from './lib/fixtures.mjs';
import { restClient, uniq } from './lib/rest.mjs';
import { openChannel, signIn } from './lib/page.mjs';
import { startServer } from './lib/server.mjs';

let server;
const browsers = [];

const { api, registerUser, guildOf } = restClient(() => server.origin);

/** A signed-in page in its own browser profile. */
async function openAs(user, path = '/') {
  const b = await launchBrowser();
  browsers.push(b);
  const page = await signIn(await b.context.newPage(), server.origin, user, path);
  return { page, close: () => b.close() };
}

const memberRow = (page, user) => page.locator(`[data-panel="members"] [data-member="${user.id}"]`);
const channelRow = (page, name) => page.locator(`[data-channel="${name}"]`);
const composer = (page) => page.locator('section[data-region="stage"] [data-composer-input]');
const askOk = (page) => page.locator('[data-in-page-dialog] button[type="submit"]').click();

async function openServerSettings(page, tab) {
  await page.getByRole('button', { name: en['server.serverSettings'] }).click();
  await page.locator(`[data-dialog="server-settings"] [data-tab="${tab}"]`).click();
}
async function closeDialog(page) {
  await page.keyboard.press('Escape');
  await page.locator('[role="dialog"]').waitFor({ state: 'detached' });
}
async function memberMenu(page, user) {
  await memberRow(page, user).click({ button: 'right' });
  const menu = page.locator(`[data-menu="member"][data-user="${user.id}"]`);
  await menu.waitFor();
  return menu;
}
async function channelSettings(page, name) {
  await channelRow(page, name).hover();
  await channelRow(page, name).getByRole('button', { name: en['serverPanel.channelSettings'] }).click();
  await page.locator('[data-dialog="manage-channel"]').waitFor();
}
async function say(page, text) {
  await composer(page).fill(text);
  await composer(page).press('Enter');
}
const messageWith = (page, text) => page.locator('section[data-region="stage"] [data-message]', { hasText: text });

before(async () => {
  server = await startServerWithBundle(startServer);
});
after(async () => {
  const blocked = await closeAll(browsers).then(() => null, (e) => e);
  await server?.stop();
  if (blocked) throw blocked;
});

describe('guild administration', () => {
  test('roles, their order, a moderator, restricted and read-only channels, presence', async () => {
    const [owner, mod, member, elder] = await Promise.all(['owner', 'mod', 'member', 'elder'].map((n) => registerUser(uniq(n))));
    const guild = await guildOf(owner, [mod, member, elder]);
    const general = (await api(`/servers/${guild.id}/channels`, { token: owner.token })).find((c) => c.kind !== 'voice');
    await api(`/servers/${guild.id}/channels`, { token: owner.token, method: 'POST', body: { name: 'war-room', kind: 'text' } });

    const { page: o } = await openAs(owner);
    // Nobody else is connected yet: presence comes from the server, not an assumption.
    assert.equal(await memberRow(o, elder).getAttribute('data-status'), 'offline');
    assert.equal(await memberRow(o, owner).getAttribute('data-status'), 'online');

    // Three roles made by hand land at the bottom; two moves put Elder on top.
    await openServerSettings(o, 'roles');
    for (const name of ['Moderator', 'Scout', 'Elder']) {
      await o.fill('input[name="newRole"]', name);
      await o.locator('[data-form="new-role"] button[type="submit"]').click();
      await o.locator(`[data-role-row="${name}"]`).waitFor();
    }
    const rows = () => o.locator('[data-role-row]').evaluateAll((els) => els.map((e) => e.getAttribute('data-role-row')));
    assert.deepEqual(await rows(), ['Moderator', 'Scout', 'Elder', '@everyone']);
    for (let i = 0; i < 2; i++) {
      await o.locator('[data-role-row="Elder"]').getByRole('button', { name: en['serverSettings.moveUp'] }).click();
      await o.waitForFunction((n) => document.querySelectorAll('[data-role-row]')[n]?.getAttribute('data-role-row') === 'Elder', 1 - i);
    }
    assert.deepEqual(await rows(), ['Elder', 'Moderator', 'Scout', '@everyone']);
    const modRow = o.locator('[data-role-row="Moderator"]');
    for (const perm of ['MANAGE_MESSAGES', 'KICK_MEMBERS']) await modRow.locator(`[data-perm="${perm}"] input`).check();
    await modRow.locator('[data-action="save-role"]').click();
    await modRow.locator('[data-action="save-role"]').waitFor({ state: 'detached' });
    await closeDialog(o);

    // Roles given from the member context menu.
    for (const [user, role] of [[mod, 'Moderator'], [elder, 'Elder']]) {
      const menu = await memberMenu(o, user);
      await menu.locator(`[data-role-toggle="${role}"]`).click();
      await menu.locator(`[data-role-toggle="${role}"][aria-checked="true"]`).waitFor();
      await o.keyboard.press('Escape');
    }

    const { page: m, close: closeModerator } = await openAs(mod);
    await memberRow(o, mod).and(o.locator('[data-status="online"]')).waitFor();
    const { page: u } = await openAs(member);

    // The moderator manages messages: a member's message offers them pinning; the member has no such tool.
    for (const page of [o, m, u]) await openChannel(page, general.name);
    await say(u, 'first words');
    for (const [page, expected] of [[m, 1], [u, 0]]) {
      const words = messageWith(page, 'first words');
      await words.waitFor();
      await page.mouse.move(1, 1);
      await words.hover();
      await words.getByRole('button', { name: en['message.react'], exact: true }).waitFor();
      assert.equal(await words.getByRole('button', { name: en['message.pin'], exact: true }).count(), expected);
    }

    // ...and may kick, but not someone ranked above: the server's refusal is shown.
    const menu = await memberMenu(m, elder);
    await menu.locator('[data-action="kick"]').click();
    await askOk(m);
    await m.locator('[data-in-page-dialog="alert"]', { hasText: 'below your highest role' }).waitFor();
    await askOk(m);
    assert.equal(await memberRow(o, elder).count(), 1);

    // A channel limited to Scouts disappears for the member, appears when they become a Scout,
    // and goes again when the role is taken back.
    await channelRow(u, 'war-room').waitFor();
    await channelSettings(o, 'war-room');
    await o.locator('[data-visible-role="Scout"] input').check();
    await o.locator('[data-dialog="manage-channel"] button[type="submit"]').click();
    await o.locator('[data-dialog="manage-channel"]').waitFor({ state: 'detached' });
    await channelRow(u, 'war-room').waitFor({ state: 'detached' });

    await memberRow(o, member).click();
    const card = o.locator(`[data-card="profile"][data-user="${member.id}"]`);
    await card.locator('select[name="addRole"]').selectOption({ label: 'Scout' });
    await card.locator('[data-role-chip="Scout"]').waitFor();
    await channelRow(u, 'war-room').waitFor();
    await card.locator('[data-role-chip="Scout"]').getByRole('button', { name: en['userCard.removeRole'] }).click();
    await channelRow(u, 'war-room').waitFor({ state: 'detached' });
    await o.keyboard.press('Escape');

    // Denying Send Messages to @everyone makes the channel read-only for the member, not the owner.
    await channelSettings(o, general.name);
    const cell = o.locator('[data-override-row="@everyone"] [data-perm="SEND_MESSAGES"]');
    await cell.click();
    await o.locator('[data-override-row="@everyone"] [data-perm="SEND_MESSAGES"][data-state="allow"]').waitFor();
    await cell.click();
    await o.locator('[data-override-row="@everyone"] [data-perm="SEND_MESSAGES"][data-state="deny"]').waitFor();
    await closeDialog(o);
    // The member is told before typing: the composer gives way to a note saying why.
    await u.locator('[data-composer-readonly]', { hasText: en['composer.readOnly'] }).waitFor();
    assert.equal(await composer(u).count(), 0);
    await say(o, 'owner still speaks');
    await messageWith(u, 'owner still speaks').waitFor();

    // Presence follows the last connection going away.
    await closeModerator();
    await memberRow(o, mod).and(o.locator('[data-status="offline"]')).waitFor();
  });

  test('invite dialog, then kick and ban from the member cards', async () => {
    const [owner, newcomer] = await Promise.all(['owner', 'newcomer'].map((n) => registerUser(uniq(n))));
    const guild = await guildOf(owner, []);
    const { page: o } = await openAs(owner);

    await o.getByRole('button', { name: en['server.invitePeople'] }).click();
    const dialog = o.locator('[data-dialog="invite"]');
    await dialog.locator('select[name="uses"]').selectOption({ label: en['invite.uses5'] });
    await o.waitForFunction(() => {
      const v = document.querySelector('input[name="inviteCode"]')?.value;
      return v && v !== '…';
    });
    const link = await dialog.locator('input[name="inviteLink"]').inputValue();
    assert.match(link, new RegExp(`^${server.origin}/\\?invite=[\\w-]+$`));
    await closeDialog(o);

    // The newcomer follows the link into the guild.
    const { page: n } = await openAs(newcomer, new URL(link).pathname + new URL(link).search);
    await n.getByTestId('server-name').and(n.locator(`text=${guild.name}`)).waitFor();
    await memberRow(o, newcomer).waitFor();

    // Kicked: the guild leaves their screen; the same link still lets them back.
    let menu = await memberMenu(o, newcomer);
    await menu.locator('[data-action="kick"]').click();
    await askOk(o);
    await memberRow(o, newcomer).waitFor({ state: 'detached' });
    await n.getByTestId('server-name').waitFor({ state: 'detached' });
    await n.goto(link);
    await n.getByTestId('server-name').and(n.locator(`text=${guild.name}`)).waitFor();

    // Banned: gone again, and the link no longer works for them.
    menu = await memberMenu(o, newcomer);
    await menu.locator('[data-action="ban"]').click();
    await askOk(o);
    await n.getByTestId('server-name').waitFor({ state: 'detached' });
    await n.goto(link);
    await n.locator('main[data-page="shell"]').waitFor();
    // The welcome opens once the list of guilds is in, which is after the invite was tried.
    await n.locator('[data-dialog="welcome"]').waitFor();
    assert.equal(await n.getByTestId('server-name').count(), 0);
    assert.deepEqual(await api('/servers', { token: newcomer.token }), []);
  });

  test('a channel topic set by the founder shows in a member\'s header at once, as plain text', async () => {
    const [owner, member] = await Promise.all(['owner', 'member'].map((n) => registerUser(uniq(n))));
    const guild = await guildOf(owner, [member]);
    const general = (await api(`/servers/${guild.id}/channels`, { token: owner.token })).find((c) => c.kind !== 'voice');
    const { page: o } = await openAs(owner);
    const { page: u } = await openAs(member);
    for (const page of [o, u]) await openChannel(page, general.name);
    const topicOf = (page) => page.locator('section[data-region="stage"] [data-testid="stage-topic"]');
    assert.equal(await topicOf(u).count(), 0, 'no topic, no tagline');

    const topic = 'Raid at **nine** <b>sharp</b>';
    const setTopic = async (text) => {
      await channelSettings(o, general.name);
      await o.fill('[data-dialog="manage-channel"] input[name="topic"]', text);
      await o.locator('[data-dialog="manage-channel"] button[type="submit"]').click();
      await o.locator('[data-dialog="manage-channel"]').waitFor({ state: 'detached' });
    };
    await setTopic(topic);
    await topicOf(u).filter({ hasText: topic }).waitFor();
    // Shown as written: no markdown applied, no markup made.
    assert.equal(await topicOf(u).textContent(), topic);
    assert.equal(await topicOf(u).locator('b, strong').count(), 0);
    await topicOf(o).filter({ hasText: topic }).waitFor();

    // The dialog opens with it, and emptying it takes it out of every header.
    await channelSettings(o, general.name);
    assert.equal(await o.inputValue('[data-dialog="manage-channel"] input[name="topic"]'), topic);
    await closeDialog(o);
    await setTopic('');
    await topicOf(u).waitFor({ state: 'detached' });
  });

  test('the founder lists and revokes an invite; the revoked code is refused in the page', async () => {
    const [owner, guest] = await Promise.all(['owner', 'guest'].map((n) => registerUser(uniq(n))));
    const guild = await guildOf(owner, []);
    await guildOf(guest, []); // somewhere of their own, so the shell's join button is at hand
    const { code } = await api(`/servers/${guild.id}/invites`, { token: owner.token, method: 'POST', body: { max_uses: 5 } });
    const { page: o } = await openAs(owner);
    await openServerSettings(o, 'invite');
    const row = o.locator(`[data-invite-row="${code}"]`);
    await row.filter({ hasText: en['serverSettings.inviteUses'].replace('{uses}', '0').replace('{max}', '5') }).waitFor();
    await row.filter({ hasText: en['serverSettings.inviteNeverExpires'] }).waitFor();

    // A link made in the tab joins the list too.
    await o.getByRole('button', { name: en['serverSettings.inviteCreate'] }).click();
    const link = await o.locator('[data-dialog="server-settings"] input[name="inviteLink"]').inputValue();
    await o.locator(`[data-invite-row="${new URL(link).searchParams.get('invite')}"]`).waitFor();

    await row.locator('[data-action="revoke-invite"]').click();
    await askOk(o);
    await row.waitFor({ state: 'detached' });
    assert.ok(!(await api(`/servers/${guild.id}/invites`, { token: owner.token })).some((i) => i.code === code));
    await closeDialog(o);

    // The guest tries the revoked code and is told why it does not work.
    const { page: g } = await openAs(guest);
    await g.getByRole('button', { name: en['server.joinServer'], exact: true }).click();
    await g.fill('[data-dialog="join-server"] input[name="invite"]', `${server.origin}/?invite=${code}`);
    await g.locator('[data-dialog="join-server"] button[type="submit"]').click();
    await g.locator('[data-dialog="join-server"] [role="alert"]', { hasText: en['joinServer.inviteGone'] }).waitFor();
    assert.equal((await api('/servers', { token: guest.token })).length, 1);
  });

  test('custom emoji, a new name and icon seen by another member, and deleting the guild', async () => {
    const [owner, other] = await Promise.all(['owner', 'other'].map((n) => registerUser(uniq(n))));
    const guild = await guildOf(owner, [other]);
    const { page: o } = await openAs(owner);
    const { page: p } = await openAs(other);

    await openServerSettings(o, 'emoji');
    await o.setInputFiles('input[name="emojiFile"]', { name: 'wolf.png', mimeType: 'image/png', buffer: PNG });
    await o.waitForFunction(() => (document.querySelector('input[name="emojiUrl"]')?.value ?? '').startsWith('/uploads/'));
    await o.fill('input[name="emojiName"]', 'Dire_Wolf');
    await o.locator('[data-form="emoji"] button[type="submit"]').click();
    await o.locator('[data-emoji="dire_wolf"]').waitFor();
    await closeDialog(o);

    await say(o, 'hail :dire_wolf:');
    // The other member's client learns the new emoji on its next load of the server.
    await p.reload();
    await p.locator('main[data-page="shell"]').waitFor();
    const img = messageWith(p, 'hail').locator('img[alt=":dire_wolf:"]');
    await img.waitFor();
    assert.equal(await img.evaluate((e) => e.complete && e.naturalWidth > 0), true);

    await openServerSettings(o, 'profile');
    await o.fill('input[name="serverName"]', 'Renamed Hold');
    await o.setInputFiles('input[name="iconUrlFile"]', { name: 'icon.png', mimeType: 'image/png', buffer: PNG });
    await o.waitForFunction(() => (document.querySelector('input[name="iconUrl"]')?.value ?? '').includes('/uploads/'));
    await o.locator('[data-form="server-profile"] button[type="submit"]').click();
    await o.locator('[data-form="server-profile"] [role="status"]', { hasText: en['serverSettings.saved'] }).waitFor();
    await p.getByTestId('server-name').and(p.locator('text=Renamed Hold')).waitFor();
    await p.getByTestId('server-card').click();
    await p.locator('[data-server="Renamed Hold"] img').waitFor();
    await p.keyboard.press('Escape');

    await o.locator('[data-action="delete-server"]').click();
    await o.fill('[data-in-page-dialog="prompt"] input', 'Renamed Hold');
    await askOk(o);
    await o.getByTestId('server-name').waitFor({ state: 'detached' });
    await p.getByTestId('server-name').waitFor({ state: 'detached' });
    await assert.rejects(api(`/servers/${guild.id}/channels`, { token: owner.token }), /404/);
  });

  test('slow mode set in the channel settings: a member waits out a countdown, the founder is not held', async () => {
    const owner = await registerUser(uniq('slowown'));
    const member = await registerUser(uniq('slowmem'));
    await guildOf(owner, [member]);
    const { page: o } = await openAs(owner);
    const { page: m } = await openAs(member);
    await channelSettings(o, 'general');
    await o.locator('[data-dialog="manage-channel"] select[name="slowmode"]').selectOption('30');
    await o.locator('[data-dialog="manage-channel"] button[type="submit"]').click();
    await o.locator('[data-dialog="manage-channel"]').waitFor({ state: 'detached' });

    // The member is told once the channel list has the interval, and is held after one message.
    await m.locator('[data-slowmode="on"]').waitFor({ timeout: 20000 });
    await say(m, 'first in line');
    await messageWith(m, 'first in line').waitFor();
    const wait = m.locator('[data-slowmode="wait"]');
    await wait.waitFor();
    assert.match(await wait.innerText(), /\d+/);
    await say(m, 'too soon');
    assert.equal(await composer(m).inputValue(), 'too soon', 'the text stays to be sent later');
    await messageWith(o, 'first in line').waitFor();
    assert.equal(await messageWith(o, 'too soon').count(), 0);

    // The founder may manage messages and is not held.
    await say(o, 'one');
    await say(o, 'two');
    await messageWith(m, 'two').waitFor();
    assert.equal(await o.locator('[data-slowmode]').count(), 0);
  });
});
