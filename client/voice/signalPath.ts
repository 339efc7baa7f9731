// Which signalling path a media server offers. The media library first tries the newer
// single-connection path and only falls back to the two-connection one after that attempt fails,
// which costs a peer connection, an offer and two round trips on every join. Asking the server once
// (the same question the library asks after a failure) lets every join go straight to the path that
// works: a server without the newer path answers its check address with 404.

type Fetcher = (input: string, init?: RequestInit) => Promise<Response>;

const PROBE_TIMEOUT_MS = 3000;
const known = new Map<string, Promise<boolean>>();

/** The media server's HTTP address for a signalling URL (ws → http, wss → https). */
export function checkUrl(url: string): string {
  return `${url.replace(/^ws(s?):/i, 'http$1:').replace(/\/+$/, '')}/rtc/v1/validate`;
}

/**
 * Whether the media server at `url` offers the single-connection path. Asked once per server and
 * page; a server that cannot be reached is asked again next time and meanwhile left to the library,
 * which reports the failure itself.
 */
export function offersSingleConnection(url: string, fetcher: Fetcher = (u, i) => fetch(u, i)): Promise<boolean> {
  let answer = known.get(url);
  if (!answer) {
    answer = ask(url, fetcher);
    known.set(url, answer);
  }
  return answer;
}

async function ask(url: string, fetcher: Fetcher): Promise<boolean> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), PROBE_TIMEOUT_MS);
  try {
    const res = await fetcher(checkUrl(url), { signal: abort.signal });
    return res.status !== 404;
  } catch {
    known.delete(url);
    return true;
  } finally {
    clearTimeout(timer);
  }
}

/** Forgets every answer (tests). */
export function forgetSignalPaths(): void {
  known.clear();
}
