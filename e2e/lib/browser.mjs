// Launches the machine's Chromium headless with the flags this sandbox needs: no sandbox (root),
// no GPU, and nothing that phones home (the network is closed and such connections pile up).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.TARNHOLM_CHROMIUM || '/usr/bin/chromium';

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
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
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
  return {
    newContext: (options = {}) => browser.newContext({ viewport: { width: 1280, height: 820 }, ...options }),
    close: () => browser.close().catch(() => {}),
  };
}
