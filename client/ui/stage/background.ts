import { BRIDGE_MARKER } from '../../core/endpoints';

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

/**
 * Whether the chat background is held still: the desktop host says it draws without a GPU, where
 * every animation frame of the particles would be a full software composite of the page. (Reduced
 * motion is honoured by the style sheet itself; a hidden page draws no frames at all.)
 */
export function backgroundIsStill(bridge: unknown): boolean {
  return bridge != null && typeof bridge === 'object' && (bridge as { rendering?: unknown }).rendering === 'software';
}

/** Marks the document so the style sheet holds the particles still, when they should be. */
export function markBackgroundMotion(doc: Document, bridge: unknown): void {
  if (backgroundIsStill(bridge)) doc.documentElement.dataset.background = 'still';
  else delete doc.documentElement.dataset.background;
}

if (typeof document !== 'undefined') {
  markBackgroundMotion(document, (globalThis as Record<string, unknown>)[BRIDGE_MARKER]);
}
