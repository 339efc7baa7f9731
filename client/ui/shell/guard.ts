// The main page is for signed-in users only. Kept apart from the shell so the entry script can ask
// before the shell's own scripts are fetched: a signed-out start reaches the sign-in page sooner.
import { hasSession } from '../../core/session';
import { KEY_PENDING_INVITE, sessionStore } from '../../core/storage';

/** Sends a signed-out visitor to the sign-in page, parking an invite from the address for later. */
export function guard(): boolean {
  if (hasSession()) return true;
  const invite = new URL(window.location.href).searchParams.get('invite');
  if (invite) sessionStore.set(KEY_PENDING_INVITE, invite);
  window.location.replace('/login');
  return false;
}
