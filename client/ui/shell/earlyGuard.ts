// The shell's sign-in check, done early: the head script of every page runs it before any module is
// fetched, so a signed-out start at "/" goes to the sign-in page without loading the shell's entry
// script and its imports first. It only takes the plain case (the root address without a query, no
// stored access token at all); everything else (an invite in the address, a token that no longer
// opens, storage that throws) is left to the shell's guard. Self-contained on purpose: it is
// serialised with Function.prototype.toString, like the stored appearance.

/** Same text as the core's KEY_ACCESS (the head script runs before any module can import it). */
export const EARLY_ACCESS_KEY = 'tmh_access';

export interface EarlyLocation {
  pathname: string;
  search: string;
  replace(url: string): void;
}

/** True when it sent the visitor to the sign-in page. */
export function leaveSignedOutShell(location: EarlyLocation, storage: () => Pick<Storage, 'getItem'>, accessKey: string): boolean {
  try {
    if (location.pathname !== '/' || location.search !== '') return false;
    if (storage().getItem(accessKey) !== null) return false;
  } catch (e) {
    return false;
  }
  location.replace('/login');
  return true;
}

export function earlyGuardScript(): string {
  return `(${leaveSignedOutShell.toString()})(window.location, function () { return window.localStorage; }, ${JSON.stringify(EARLY_ACCESS_KEY)});`;
}
