import { ApiError } from '../../core/session';
import type { Translate } from '../../core/i18n';

/**
 * The invite code in what a user pasted: the value of an `invite` query parameter when the text
 * carries one (after "?" or "&", up to the next "&" or white space), else the whole trimmed text.
 */
export function extractInviteCode(input: string): string {
  const text = input.trim();
  const m = /[?&]invite=([^&\s]*)/.exec(text);
  return m ? m[1]! : text;
}

/**
 * Why joining with an invite failed, in the reader's language where the server's answer says
 * enough: no such invite (never made, or revoked) and one that can no longer be used. Other
 * refusals (a ban, a limit) keep the server's own words; anything else reads `fallback`.
 */
export function inviteFailureText(e: unknown, t: Translate, fallback: string): string {
  if (e instanceof ApiError && e.status === 404) return t('joinServer.inviteGone');
  if (e instanceof ApiError && e.status === 410) return t('joinServer.inviteUnusable');
  return e instanceof Error && e.message ? e.message : fallback;
}
