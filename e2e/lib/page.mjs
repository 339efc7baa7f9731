// What every browser test does with a page of the client: sign a user in without the login form,
// and find the stage and its messages the way a reader sees them.

/** Loads the shell signed in as `user` (tokens as the login page stores them), at `path`. */
export async function signIn(page, origin, user, path = '/') {
  page.on('pageerror', (e) => console.error(`[${user.name}] page error:`, e.message));
  await page.goto(`${origin}/login`);
  await page.evaluate(([a, r]) => {
    localStorage.setItem('tmh_access', a);
    localStorage.setItem('tmh_refresh', r);
  }, [user.token, user.refresh]);
  await page.goto(`${origin}${path}`);
  await page.locator('main[data-page="shell"]').waitFor();
  return page;
}

export const stage = (page) => page.locator('section[data-region="stage"]');

/** A message by its own text, not a quote of it in a reply. */
export const messageIn = (scope, text) =>
  scope.locator('[data-message]').filter({ has: scope.page().locator('[data-body]', { hasText: text }) });

/** Opens a text channel from the sidebar and waits until the stage shows it. */
export async function openChannel(page, name) {
  await page.locator(`[data-channel="${name}"] button`).first().click();
  await stage(page).locator('[data-testid="stage-channel"]', { hasText: name }).waitFor();
}

/**
 * A jump highlights its message for a moment only; the page notes every message that gets the
 * highlight (set on it or arriving with it), so a slow poll from the test cannot miss it.
 */
export async function recordHighlights(page) {
  await page.evaluate(() => {
    window.__highlighted = [];
    const note = (el) => {
      if (el.getAttribute('data-highlighted') === 'true') window.__highlighted.push({ id: el.id, text: el.textContent });
    };
    new MutationObserver((changes) => {
      for (const c of changes) {
        if (c.type === 'attributes') note(c.target);
        else for (const n of c.addedNodes) if (n.nodeType === 1) [n, ...n.querySelectorAll('[data-highlighted]')].forEach(note);
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-highlighted'] });
  });
}

/** Waits until a message with this element id or containing this text has been highlighted. */
export function highlighted(page, { id, text }) {
  return page.waitForFunction(
    ([i, t]) => window.__highlighted.some((h) => (i ? h.id === i : h.text.includes(t))),
    [id ?? null, text ?? null],
  );
}
