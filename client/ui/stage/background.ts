/**
 * A picture address as a CSS url() value, or null. Quotes, parentheses, backslashes and angle
 * brackets are deleted so the value can never close the url() or the declaration around it.
 */
export function safeCssUrl(raw: string | null | undefined): string | null {
  if (typeof raw !== 'string') return null;
  // Line breaks and other control characters would end a CSS string too.
  // eslint-disable-next-line no-control-regex
  const text = raw.trim().replace(/["'()\\<>\u0000-\u001f\u007f]/g, '');
  if (!/^(https?:\/\/|\/)/i.test(text)) return null;
  return `url("${text}")`;
}

export interface Particle {
  left: string;
  delay: string;
  duration: string;
  size: number;
}

/** The twelve rising particles in front of the chat background. */
export const PARTICLES: readonly Particle[] = Array.from({ length: 12 }, (_, i) => ({
  left: `${(73 * i) % 100}%`,
  delay: `${Math.round(((0.9 * i) % 6) * 10) / 10}s`,
  duration: `${7 + (i % 5)}s`,
  size: 2 + (i % 3),
}));
