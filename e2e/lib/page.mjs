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
