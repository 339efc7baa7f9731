// The core never imports the encryption layer: the shell hands its display decryptor in at
// start-up (setDisplayDecryptor(decryptForDisplay)). Until then encrypted text shows as locked.

export type DisplayDecryptor = (channelId: string, ciphertext: string) => string | Promise<string>;

/** What an encrypted message shows before it can be read. */
export const LOCKED_TEXT = '🔒 …';

let decryptor: DisplayDecryptor = () => LOCKED_TEXT;

export function setDisplayDecryptor(fn: DisplayDecryptor | null): void {
  decryptor = fn ?? (() => LOCKED_TEXT);
}

/** The readable text of a ciphertext; never fails (a failing decryptor yields LOCKED_TEXT). */
export async function displayText(channelId: string, ciphertext: string): Promise<string> {
  try {
    return await decryptor(channelId, ciphertext);
  } catch {
    return LOCKED_TEXT;
  }
}
