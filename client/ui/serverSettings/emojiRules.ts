/** An emoji name as stored: trimmed, lower case, 2 to 32 of a-z, 0-9 and "_"; null when unusable. */
export function emojiName(raw: string): string | null {
  const name = raw.trim().toLowerCase();
  return /^[a-z0-9_]{2,32}$/.test(name) ? name : null;
}

