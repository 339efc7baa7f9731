// User settings, account security, key backup and the offline shell in real Chromium against the
// real server: theme before the first paint, live language switch, profile seen by another user,
// two-factor from the settings, recovery codes renewed, a key backup restored on a fresh profile,
// and an offline start from the cached shell.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeAll, launchBrowser } from './lib/browser.mjs';
import { startServerWithBundle } from './lib/bundle.mjs';
import { en, PNG } from './lib/fixtures.mjs';
import { restClient, uniq } from './lib/rest.mjs';
import { signIn } from './lib/page.mjs';
import { ROOT, startServer } from './lib/server.mjs';

const de = JSON.parse(readFileSync(join(ROOT, 'client/core/i18n/de.json'), 'utf8'));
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

/** A signed-in page in a browser profile of its own. */
async function openAs(user, { init } = {}) {
  const b = await launchBrowser();
  browsers.push(b);
  const page = await b.context.newPage();
  if (init) await page.addInitScript(init);
  return signIn(page, server.origin, user);
}

/** Opens the settings from the user menu's entry and goes to `tab`. */
async function openSettings(page, tab, entry = en['menu.settings']) {
  await page.getByTestId('user-menu').click();
  await page.getByRole('menuitem', { name: entry }).click();
  const dialog = page.locator('[data-dialog="settings"]');
  await dialog.waitFor();
  if (tab) await dialog.locator(`[role="tab"][data-tab="${tab}"]`).click();
  return dialog;
}

/** The authenticator's current code for a base32 secret (RFC 6238: SHA-1, 6 digits, 30 s). */
function totp(secret, at = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const ch of secret.replace(/=+$/, '').toUpperCase()) bits += alphabet.indexOf(ch).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 30000)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 0xf;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1000000).padStart(6, '0');
}

async function recover(username, code) {
  const res = await fetch(`${server.origin}/api/auth/recover`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ username, code, new_password: PASSWORD }),
  });
  return res.status;
}

/** Whether the page's key manager has loaded: it saves its engine state as soon as it has. */
async function waitForEncryption(page) {
  await page.waitForFunction(() => Object.keys(localStorage).some((k) => k.startsWith('tmh_mls_state_')), null, { timeout: 60000 });
}

describe('user settings', () => {
  test('every entry of the user and notifications menus opens its tab', async () => {
    const ann = await registerUser(uniq('menu'));
    await guildOf(ann, []); // a member of a server, so no welcome dialog covers the shell
    const page = await openAs(ann);
    const cases = [
      ['user-menu', en['menu.profile'], 'profile'],
      ['user-menu', en['menu.settings'], 'audio'],
      ['notifications', en['menu.notificationSettings'], 'alerts'],
    ];
    for (const [menu, entry, tab] of cases) {
      if (menu === 'user-menu') await page.getByTestId('user-menu').click();
      else await page.getByRole('button', { name: en['nav.notifications'] }).click();
      await page.getByRole('menuitem', { name: entry }).click();
      await page.locator(`[data-dialog="settings"] [role="tab"][data-tab="${tab}"][aria-selected="true"]`).waitFor();
      await page.keyboard.press('Escape');
      await page.locator('[data-dialog="settings"]').waitFor({ state: 'detached' });
    }
  });

  test('a chosen theme is on the root before the page paints after a reload; the language switches live and back', async () => {
    const ann = await registerUser(uniq('look'));
    await guildOf(ann, []); // a member of a server, so no welcome dialog covers the shell
    // Notes the root's theme when the parser reaches <body>, i.e. before anything can be painted.
    const page = await openAs(ann, {
      init: () => {
        new MutationObserver((_, observer) => {
          if (!document.body) return;
          window.__themeAtBody = document.documentElement.getAttribute('data-theme');
          window.__chatSizeAtBody = document.documentElement.style.getPropertyValue('--chat-font-size');
          observer.disconnect();
        }).observe(document, { childList: true, subtree: true });
      },
    });
    const dialog = await openSettings(page, 'theme');
    await dialog.locator('[data-theme-choice="synthwave"]').click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'synthwave');
    await dialog.locator('[role="tab"][data-tab="chat"]').click();
    await dialog.locator('input[name="chatSize"]').fill('19');
    await page.reload();
    await page.locator('main[data-page="shell"]').waitFor();
    assert.equal(await page.evaluate(() => window.__themeAtBody), 'synthwave');
    assert.equal(await page.evaluate(() => window.__chatSizeAtBody), '19px');
    // The sign-in page starts in the same theme.
    await page.goto(`${server.origin}/login?keep`);
    assert.equal(await page.evaluate(() => window.__themeAtBody), 'synthwave');
    await page.goto(`${server.origin}/`);

    // Baseline takes the attribute away again.
    const again = await openSettings(page, 'theme');
    await again.locator('[data-theme-choice="baseline"]').click();
    assert.equal(await page.evaluate(() => [document.documentElement.hasAttribute('data-theme'), localStorage.getItem('tmh_theme')]).then(JSON.stringify), '[false,null]');

    await again.locator('[role="tab"][data-tab="language"]').click();
    await again.locator('select[name="uiLanguage"]').selectOption('de');
    await again.locator('[role="tab"][data-tab="language"]', { hasText: de['settings.tab.language'] }).waitFor();
    await page.getByRole('heading', { name: de['settings.title'] }).waitFor();
    await again.locator('select[name="uiLanguage"]').selectOption('en');
    await page.getByRole('heading', { name: en['settings.title'] }).waitFor();
  });

  test('a new name and an uploaded avatar reach the other member', async () => {
    const ann = await registerUser(uniq('prof'));
    const bo = await registerUser(uniq('peer'));
    await guildOf(ann, [bo]);
    const pa = await openAs(ann);
    const dialog = await openSettings(pa, null, en['menu.profile']);
    const newName = uniq('Ann the Bold ');
    await dialog.locator('input[name="displayName"]').fill(newName);
    await dialog.locator('input[data-input="avatar"]').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: PNG });
    await assert.doesNotReject(dialog.locator('input[name="avatarUrl"]').evaluate((el) => new Promise((ok, fail) => {
      const t0 = Date.now();
      const poll = () => (el.value.includes('/uploads/') ? ok() : Date.now() - t0 > 20000 ? fail(new Error('no upload')) : setTimeout(poll, 100));
      poll();
    })));
    await dialog.getByRole('button', { name: en['settings.saveProfile'] }).click();
    await dialog.getByText(en['settings.savedShort']).waitFor();
    // The user's own top bar shows the new name at once.
    await pa.getByTestId('user-menu').getByText(newName).waitFor();

    const pb = await openAs(bo);
    const row = pb.locator('[data-drawer="members"] li', { hasText: newName });
    await row.waitFor({ state: 'attached' });
    assert.match(await row.locator('img').getAttribute('src'), /\/uploads\//);
  });

  test('two-factor from the settings: enable, renew recovery codes (old ones refused), disable', async () => {
    const ann = await registerUser(uniq('tfa'));
    await guildOf(ann, []); // a member of a server, so no welcome dialog covers the shell
    const page = await openAs(ann);
    const dialog = await openSettings(page, 'security');
    await dialog.locator('[data-twofa-state="off"]').waitFor();
    await dialog.getByRole('button', { name: en['twofa.enable'] }).click();
    const secret = (await dialog.locator('[data-secret]').textContent()).trim();
    await dialog.getByTestId('qr').waitFor();
    await dialog.locator('input[name="code"]').fill(totp(secret));
    await dialog.locator('input[name="password"]').fill(PASSWORD);
    await dialog.getByRole('button', { name: en['twofa.confirmEnable'] }).click();
    await dialog.locator('[data-twofa-state="recovery"]').waitFor();
    const first = await dialog.locator('[data-twofa-state="recovery"] [data-recovery-codes] li').allTextContents();
    assert.ok(first.length >= 4);
    await dialog.getByRole('button', { name: en['twofa.savedThem'] }).click();
    await dialog.locator('[data-twofa-status="on"]').waitFor();
    assert.equal((await api('/auth/me', { token: ann.token })).totp_enabled, true);

    // New account recovery codes: the password first, then the confirmation.
    await dialog.locator('input[name="recoveryPassword"]').fill(PASSWORD);
    await dialog.getByRole('button', { name: en['twofa.generateCodes'] }).click();
    await page.locator('[data-in-page-dialog="confirm"]').getByRole('button', { name: en['twofa.generateCodes'] }).click();
    await dialog.locator('[data-account-recovery] [data-recovery-codes] li').first().waitFor();
    const fresh = await dialog.locator('[data-account-recovery] [data-recovery-codes] li').allTextContents();
    assert.ok(fresh.length >= 4);
    assert.equal(fresh.filter((c) => first.includes(c)).length, 0);
    const worked = (status) => status >= 200 && status < 300;
    assert.equal(worked(await recover(ann.name, first[0])), false, 'an old recovery code still works');
    // A recovery that succeeds ends every session, this page's too, so a new code is not spent here.

    // Turning it off needs the password; a wrong one shows the server's refusal.
    await dialog.locator('input[name="disablePassword"]').fill('not my password');
    await dialog.getByRole('button', { name: en['twofa.disable'] }).click();
    await dialog.locator('[data-outcome="error"]').waitFor();
    await dialog.locator('input[name="disablePassword"]').fill(PASSWORD);
    await dialog.getByRole('button', { name: en['twofa.disable'] }).click();
    await dialog.locator('[data-twofa-status="off"]').waitFor();
    assert.equal((await api('/auth/me', { token: ann.token })).totp_enabled, false);
  });

  test('a key backup restored on a fresh browser profile reads the encrypted history again', async () => {
    const ann = await registerUser(uniq('keys'));
    const guild = await guildOf(ann, []);
    const pa = await openAs(ann);
    await waitForEncryption(pa);
    await pa.getByRole('button', { name: en['server.createChannel'] }).click();
    const create = pa.locator('[data-dialog="create-channel"]');
    await create.locator('input[name="channelName"]').fill('vault');
    await create.locator('input[name="e2ee"]').check();
    await create.locator('button[type="submit"]').click();
    await create.waitFor({ state: 'detached' });
    await pa.locator('[data-channel="vault"] button').first().click();
    const input = pa.locator('section[data-region="stage"] [data-composer-input]');
    await input.fill('the key is under the stone');
    await input.press('Enter');
    await pa.locator('section[data-region="stage"] [data-body]', { hasText: 'the key is under the stone' }).waitFor();

    const backup = await openSettings(pa, 'encryption');
    const form = backup.locator('form[data-backup]');
    await form.locator('input[name="passphrase"]').fill('tent pegs');
    await form.locator('input[name="confirmPassphrase"]').fill('tent pegz');
    await form.getByRole('button', { name: en['settings.backUp'] }).click();
    await backup.getByText(en['settings.passphrasesMismatch']).waitFor();
    await form.locator('input[name="confirmPassphrase"]').fill('tent pegs');
    await form.getByRole('button', { name: en['settings.backUp'] }).click();
    await backup.getByText(en['settings.keysBackedUp']).waitFor();

    // The same user on a new device: the history is locked until the backup is restored.
    const fresh = await openAs(ann);
    await waitForEncryption(fresh);
    await fresh.locator('[data-channel="vault"] button').first().click();
    const stage = fresh.locator('section[data-region="stage"]');
    await stage.locator('[data-body]', { hasText: '🔒' }).first().waitFor();
    const restore = await openSettings(fresh, 'encryption');
    const rform = restore.locator('form[data-restore]');
    await rform.locator('input[name="restorePassphrase"]').fill('tent pegs!');
    await rform.getByRole('button', { name: en['settings.restore'] }).click();
    await restore.getByText('wrong passphrase or corrupt backup').waitFor();
    await rform.locator('input[name="restorePassphrase"]').fill('tent pegs');
    await rform.getByRole('button', { name: en['settings.restore'] }).click();
    await restore.getByText(en['settings.keysRestored']).waitFor();
    await fresh.reload();
    await fresh.locator('[data-channel="vault"] button').first().click();
    await stage.locator('[data-body]', { hasText: 'the key is under the stone' }).waitFor({ timeout: 30000 });
    assert.ok(guild.id);
  });
});

/**
 * Text that fails WCAG AA against what is drawn behind it: 4.5:1, or 3:1 for large text. Only
 * plain colours are judged (text over a picture or gradient is skipped), and so is what is meant
 * to step back: disabled controls, decoration hidden from assistive technology, placeholders.
 */
async function contrastFailures(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const m = /rgba?\(([^)]+)\)/.exec(text);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    });
    const lum = ({ r, g, b }) => {
      const ch = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
    };
    const ratio = (x, y) => {
      const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    /** What lies behind the element, or null where a picture or gradient is part of it. */
    const backdrop = (el) => {
      const chain = [];
      for (let n = el; n; n = n.parentElement) chain.push(n);
      let bg = { r: 255, g: 255, b: 255, a: 1 };
      for (const n of chain.reverse()) {
        const cs = getComputedStyle(n);
        if (cs.backgroundImage !== 'none') return null;
        const c = parse(cs.backgroundColor);
        if (c && c.a > 0) bg = over(c, bg);
      }
      return bg;
    };
    const stepsBack = (el) => {
      if (el.closest('[disabled], [aria-disabled="true"], [aria-hidden="true"], option')) return true;
      for (let n = el; n && n !== document.body; n = n.parentElement) {
        if (Number(getComputedStyle(n).opacity) < 1) return true;
      }
      return false;
    };
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
      if (!own || el.getClientRects().length === 0 || stepsBack(el)) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility === 'hidden') continue;
      const bg = backdrop(el);
      const fg = parse(cs.color);
      if (!bg || !fg) continue;
      const size = parseFloat(cs.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
      const got = ratio(over(fg, bg), bg);
      if (got < (large ? 3 : 4.5)) out.push(`${el.tagName.toLowerCase()} "${el.textContent.trim().slice(0, 30)}" ${got.toFixed(2)}`);
    }
    return [...new Set(out)];
  });
}

describe('themes', () => {
  test('every theme keeps the shell and the settings readable (WCAG AA contrast)', async () => {
    const ann = await registerUser(uniq('hue'));
    const bo = await registerUser(uniq('hue'));
    await guildOf(ann, [bo]);
    const page = await openAs(ann);
    await page.locator('[data-composer-input]').fill('a line to read in every theme');
    await page.locator('[data-composer-input]').press('Enter');
    await page.locator('[data-message]', { hasText: 'a line to read' }).waitFor();
    // Every theme the settings offer, read from where they are listed.
    const ids = [...readFileSync(join(ROOT, 'client/ui/settings/appearance.ts'), 'utf8').matchAll(/\{ id: '([a-z]+)', name: 'theme\./g)].map((m) => m[1]);
    assert.ok(ids.length >= 12, ids.join());
    const failures = {};
    for (const id of ids) {
      await page.evaluate((t) => (t === 'baseline' ? document.documentElement.removeAttribute('data-theme') : document.documentElement.setAttribute('data-theme', t)), id);
      const shell = await contrastFailures(page);
      const dialog = await openSettings(page, 'theme');
      const settings = await contrastFailures(page);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      const all = [...new Set([...shell, ...settings])];
      if (all.length) failures[id] = all;
    }
    assert.deepEqual(failures, {});
  });
});

describe('offline shell', () => {
  // Last on purpose: it stops the suite's server.
  test('with the server gone, the shell starts from the cache and says it is offline', async () => {
    const ann = await registerUser(uniq('away'));
    await guildOf(ann, []); // a member of a server, so no welcome dialog covers the shell
    const page = await openAs(ann);
    // The worker has installed the whole shell and controls the page.
    await page.evaluate(async () => {
      await navigator.serviceWorker.ready;
      if (!navigator.serviceWorker.controller) await new Promise((ok) => navigator.serviceWorker.addEventListener('controllerchange', ok, { once: true }));
    });
    const cached = await page.evaluate(async () => (await (await caches.open('tarnholm-v1')).keys()).map((r) => new URL(r.url).pathname));
    assert.ok(cached.includes('/index.html'), cached.join(' '));
    assert.ok(!cached.some((p) => p.startsWith('/api/')), 'authenticated data was cached');
    assert.equal(await page.locator('[data-offline]').count(), 0);

    await server.child.kill('SIGTERM');
    await new Promise((ok) => (server.child.exitCode !== null ? ok() : server.child.once('exit', ok)));
    await page.reload();
    await page.locator('main[data-page="shell"]').waitFor();
    await page.locator('[data-offline]').getByText(en['offline.banner']).waitFor();
  });
});
