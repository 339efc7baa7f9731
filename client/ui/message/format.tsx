// Pure pieces of message drawing: text formatting, sizes, embed styles and address checks.
// Everything here works on text written by other users, so nothing is ever injected as HTML and
// only web addresses reach an href or src.
import { SERVER_ORIGIN, type Embed } from '../../core';
import { renderMarkdown } from './markdown';

/** Quoted text drops the bold markers. */
export const stripBold = (text: string): string => text.split('**').join('');

/** "1023 B", "2 KB", "1.5 MB". */
export function formatSize(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(0)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

/**
 * An address that may be used as a link or picture: absolute http(s), or a path on the server
 * (uploads), which is resolved against the server's origin because the page may live elsewhere.
 */
export function safeUrl(raw: unknown): string | null {
  if (typeof raw !== 'string') return null;
  const text = raw.trim();
  if (/^https?:\/\//i.test(text)) {
    try {
      const u = new URL(text);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
    } catch {
      return null;
    }
  }
  if (text.startsWith('/') && !text.startsWith('//') && !text.includes('\\')) {
    try {
      return new URL(text, SERVER_ORIGIN).href;
    } catch {
      return null;
    }
  }
  return null;
}

/** Only absolute http(s) addresses, as the embed builder's preview accepts them. */
export const isWebAddress = (text: string): boolean => /^https?:\/\//i.test(text.trim());

export const EMBED_TITLE_REM = { sm: 1, md: 1.125, lg: 1.5, xl: 1.875 } as const;
export const EMBED_BODY_REM = { sm: 0.875, md: 1, lg: 1.125, xl: 1.25 } as const;
export const EMBED_FONT_CLASS = { sans: 'font-sans', display: 'font-display', stat: 'font-stat' } as const;

type SizeKey = keyof typeof EMBED_TITLE_REM;
const own = (o: object, k: unknown): boolean => typeof k === 'string' && Object.prototype.hasOwnProperty.call(o, k);
const sizeKey = (v: unknown): SizeKey => (own(EMBED_TITLE_REM, v) ? (v as SizeKey) : 'md');

/** The border colour: "#rrggbb" of a number colour, else the theme's accent. */
export function embedBorderColor(color: unknown): string {
  if (typeof color === 'number' && Number.isFinite(color)) {
    return '#' + (Math.trunc(color) & 0xffffff).toString(16).padStart(6, '0');
  }
  return 'rgb(var(--c-emerald))';
}

export function embedStyle(embed: Partial<Embed>) {
  const font = own(EMBED_FONT_CLASS, embed.font) ? embed.font : 'sans';
  return {
    border: embedBorderColor(embed.color),
    fontClass: EMBED_FONT_CLASS[font as keyof typeof EMBED_FONT_CLASS],
    titleRem: EMBED_TITLE_REM[sizeKey(embed.titleSize)],
    bodyRem: EMBED_BODY_REM[sizeKey(embed.bodySize)],
  };
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const NO_EMOJI: Readonly<Record<string, string>> = {};

/** One rich embed, drawn the same in messages and in the builder's preview. */
export function EmbedView({ embed, previewImage = true }: { embed: Partial<Embed>; previewImage?: boolean }) {
  const s = embedStyle(embed);
  const title = str(embed.title);
  const description = str(embed.description);
  const footer = str(embed.footer);
  const link = safeUrl(embed.url);
  const image = previewImage ? safeUrl(embed.image) : null;
  return (
    <div
      data-embed=""
      className={'mt-1 max-w-lg rounded-md border-l-4 border border-line bg-card/80 px-3 py-2 ' + s.fontClass}
      style={{ borderColor: s.border, borderLeftColor: s.border }}
    >
      {title &&
        (link ? (
          <a
            href={link}
            target="_blank"
            rel="noopener noreferrer"
            data-embed-title=""
            className="block font-semibold text-cyber hover:underline"
            style={{ fontSize: `${s.titleRem}rem` }}
          >
            {title}
          </a>
        ) : (
          <div data-embed-title="" className="font-semibold text-ink" style={{ fontSize: `${s.titleRem}rem` }}>
            {title}
          </div>
        ))}
      {description && (
        <div data-embed-description="" className="break-words text-ink/90" style={{ fontSize: `${s.bodyRem}rem` }}>
          {renderMarkdown(description, NO_EMOJI)}
        </div>
      )}
      {image && <img src={image} alt="" loading="lazy" className="mt-2 max-h-72 max-w-full rounded" />}
      {footer && <div className="mt-1 text-xs text-mute">{footer}</div>}
    </div>
  );
}
