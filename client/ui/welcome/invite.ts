/**
 * The invite code in what a user pasted: the value of an `invite` query parameter when the text
 * carries one (after "?" or "&", up to the next "&" or white space), else the whole trimmed text.
 */
export function extractInviteCode(input: string): string {
  const text = input.trim();
  const m = /[?&]invite=([^&\s]*)/.exec(text);
  return m ? m[1]! : text;
}
