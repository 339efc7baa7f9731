// The core never imports the encryption layer: the shell hands its display decryptor in at
// start-up (setDisplayDecryptor(decryptForDisplay)). Until then encrypted text shows as locked.

export type DisplayDecryptor = (channelId: string, ciphertext: string) => string | Promise<string>;

/**
 * What stands in for any message text that cannot be produced (U+1F512, a space, U+2026). The one
 * placeholder of the client: the encryption layer shows the same value.
 */
export const LOCKED_PLACEHOLDER = '\u{1F512} \u2026';

let decryptor: DisplayDecryptor = () => LOCKED_PLACEHOLDER;

export function setDisplayDecryptor(fn: DisplayDecryptor | null): void {
  decryptor = fn ?? (() => LOCKED_PLACEHOLDER);
}

/** The readable text of a ciphertext; never fails (a failing decryptor yields LOCKED_PLACEHOLDER). */
export async function displayText(channelId: string, ciphertext: string): Promise<string> {
  try {
    return await decryptor(channelId, ciphertext);
  } catch {
    return LOCKED_PLACEHOLDER;
  }
}
