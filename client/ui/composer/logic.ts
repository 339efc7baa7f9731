// The composer's rules that do not need a screen: emoji insertion, the embed object, and the GIF
// service's requests and answers.
import type { Attachment, Embed, EmbedFont, EmbedSize } from '../../core';
import type { MessageKey } from '../../core/i18n';

export const COMPOSER_EMOJI = ['👍', '❤️', '😂', '🔥', '⚔️', '🛡️', '✅', '🎉', '😅', '🙏', '👀', '💀'] as const;

export const EMBED_SWATCHES = [
  { name: 'Emerald', key: 'embed.swatchEmerald', value: 0x00ff9f },
  { name: 'Cyan', key: 'embed.swatchCyan', value: 0x22d3ee },
  { name: 'Gold', key: 'embed.swatchGold', value: 0xffd700 },
  { name: 'Rose', key: 'embed.swatchRose', value: 0xff5470 },
  { name: 'Violet', key: 'embed.swatchViolet', value: 0x7c4dff },
  { name: 'Orange', key: 'embed.swatchOrange', value: 0xff7518 },
] as const;

export const EMBED_FONTS: readonly { label: MessageKey; value: EmbedFont }[] = [
  { label: 'embed.fontDefault', value: 'sans' },
  { label: 'embed.fontDisplay', value: 'display' },
  { label: 'embed.fontStat', value: 'stat' },
];
export const EMBED_SIZES: readonly { label: MessageKey; value: EmbedSize }[] = [
  { label: 'embed.sizeSmall', value: 'sm' },
  { label: 'embed.sizeMedium', value: 'md' },
  { label: 'embed.sizeLarge', value: 'lg' },
  { label: 'embed.sizeHuge', value: 'xl' },
];

/** The text after picking an emoji: the token alone, or the text, one space and the token. */
export function insertToken(text: string, token: string): string {
  return text === '' ? token : `${text} ${token}`;
}

export interface EmbedDraft {
  color: number;
  font: EmbedFont;
  titleSize: EmbedSize;
  bodySize: EmbedSize;
  title: string;
  description: string;
  url: string;
  image: string;
  footer: string;
}

export const EMPTY_EMBED_DRAFT: EmbedDraft = {
  color: EMBED_SWATCHES[0].value,
  font: 'sans',
  titleSize: 'md',
  bodySize: 'md',
  title: '',
  description: '',
  url: '',
  image: '',
  footer: '',
};

/** The embed object of a draft, or null when it has no title, description or image. */
export function buildEmbed(d: EmbedDraft): Embed | null {
  const e: Embed = { color: d.color, font: d.font, titleSize: d.titleSize, bodySize: d.bodySize };
  for (const k of ['title', 'description', 'url', 'image', 'footer'] as const) {
    const v = d[k].trim();
    if (v) e[k] = v;
  }
  if (!e.title && !e.description && !e.image) return null;
  return e;
}

// ---- GIF service (its origin and key are build-time settings; the key is a public client key)

// Written out in full so the bundler substitutes them at build time.
export const GIF_ORIGIN = ((import.meta.env.VITE_GIF_ORIGIN as string | undefined) || 'https://api.giphy.com').replace(/\/+$/, '');
export const GIF_KEY = (import.meta.env.VITE_GIF_KEY as string | undefined) ?? '';

/** Whether this bundle was built with a GIF service key; without one the picker is not offered. */
export const gifsConfigured = (): boolean => ((import.meta.env.VITE_GIF_KEY as string | undefined) ?? '').trim() !== '';

export function gifRequestUrl(query: string, origin = GIF_ORIGIN, key = GIF_KEY): string {
  const q = query.trim();
  const common = `api_key=${encodeURIComponent(key)}`;
  return q
    ? `${origin}/v1/gifs/search?${common}&q=${encodeURIComponent(q)}&limit=24&rating=pg-13`
    : `${origin}/v1/gifs/trending?${common}&limit=24&rating=pg-13`;
}

export interface GifItem {
  id: string;
  preview: string;
  full: string;
}

const urlOf = (images: unknown, kind: string): string => {
  const entry = images && typeof images === 'object' ? (images as Record<string, unknown>)[kind] : undefined;
  const url = entry && typeof entry === 'object' ? (entry as { url?: unknown }).url : undefined;
  return typeof url === 'string' && /^https?:\/\//i.test(url) ? url : '';
};

/** The usable items of an answer; items without an id, a preview or a full address are skipped. */
export function parseGifAnswer(answer: unknown): GifItem[] {
  const data = answer && typeof answer === 'object' ? (answer as { data?: unknown }).data : undefined;
  if (!Array.isArray(data)) return [];
  const out: GifItem[] = [];
  for (const item of data) {
    if (!item || typeof item !== 'object') continue;
    const { id, images } = item as { id?: unknown; images?: unknown };
    const preview = urlOf(images, 'fixed_height_small') || urlOf(images, 'fixed_height');
    const full = urlOf(images, 'fixed_height') || urlOf(images, 'original');
    if ((typeof id !== 'string' && typeof id !== 'number') || id === '' || !preview || !full) continue;
    out.push({ id: String(id), preview, full });
  }
  return out;
}

export const gifAttachment = (g: GifItem): Attachment => ({ url: g.full, name: 'gif.gif', content_type: 'image/gif', size: 0 });
