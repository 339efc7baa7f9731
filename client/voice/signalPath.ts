// Which signalling path the media server offers. The media library first tries the newer
// single-connection path and only falls back to the two-connection one after that attempt fails,
// which costs a peer connection, an offer and two round trips on every join. Our server asks its
// media server (a server without the newer path answers its check address with 404) and says so in
// its config answer, so every join goes straight to the path that works and no browser meets the 404.
import { getServerConfig } from '../core';

/** The media server's answer as our server relays it: null when it does not know. */
export type SignalPathAsker = () => Promise<boolean | null>;

const known = new Map<string, Promise<boolean>>();

const askServer: SignalPathAsker = async () => (await getServerConfig()).single_connection;

/**
 * Whether the media server at `url` offers the single-connection path. Asked once per server and
 * page; an unknown answer is asked again next time and meanwhile left to the library, which finds
 * out itself.
 */
export function offersSingleConnection(url: string, asker: SignalPathAsker = askServer): Promise<boolean> {
  let answer = known.get(url);
  if (!answer) {
    answer = ask(url, asker);
    known.set(url, answer);
  }
  return answer;
}

async function ask(url: string, asker: SignalPathAsker): Promise<boolean> {
  try {
    const single = await asker();
    if (single !== null) return single;
  } catch {
    // below
  }
  known.delete(url);
  return true;
}

/** Forgets every answer (tests). */
export function forgetSignalPaths(): void {
  known.clear();
}
