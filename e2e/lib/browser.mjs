// Launches the machine's Chromium headless with the flags this sandbox needs: no sandbox (root),
// no GPU, and nothing that phones home (the network is closed and such connections pile up).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.TARNHOLM_CHROMIUM || '/usr/bin/chromium';

// Pages are served under a Content-Security-Policy; anything it blocks (a script, the engine's
// WebAssembly, a picture, a socket) is a fault even when the flow under test happens to survive
// it. Every page of every suite is watched, and closing the browser reports what was blocked.
function policyWatch() {
  const blocked = [];
  const watchPage = (page) =>
    page.on('console', (msg) => {
      if (/Content Security Policy/i.test(msg.text())) blocked.push(`${page.url()}: ${msg.text()}`);
    });
  const watchContext = (context) => {
    context.pages().forEach(watchPage);
    context.on('page', watchPage);
    return context;
  };
  const check = () => {
    if (blocked.length) throw new Error(`blocked by the page policy:\n${blocked.join('\n')}`);
  };
  return { watchContext, check };
}

export async function launchBrowser(extraArgs = []) {
  const profile = mkdtempSync(join(tmpdir(), 'tarnholm-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      ...extraArgs,
    ],
  });
  const policy = policyWatch();
  policy.watchContext(context);
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
    policy.check();
  };
  return { context, close };
}

/**
 * One Chromium for a whole test file; each user gets a context of their own (their own local
 * store), much cheaper than a browser per user.
 */
export async function launchSharedBrowser(extraArgs = []) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', ...extraArgs],
  });
  const policy = policyWatch();
  return {
    newContext: async (options = {}) =>
      policy.watchContext(await browser.newContext({ viewport: { width: 1280, height: 820 }, ...options })),
    close: async () => {
      await browser.close().catch(() => {});
      policy.check();
    },
  };
}

/** Closes every browser, then reports the first thing one of them had blocked. */
export async function closeAll(browsers) {
  const results = await Promise.allSettled(browsers.map((b) => b.close()));
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
}
