import en from './en.json';
import es from './es.json';
import fr from './fr.json';
import de from './de.json';
import pt from './pt.json';
import ru from './ru.json';
import zh from './zh.json';
import ko from './ko.json';

export type UiLanguage = 'en' | 'es' | 'fr' | 'de' | 'pt' | 'ru' | 'zh' | 'ko';

/** The interface languages, in the order the language select offers them, with native names. */
export const UI_LANGUAGES: ReadonlyArray<{ readonly code: UiLanguage; readonly name: string }> = [
  { code: 'en', name: 'English' },
  { code: 'es', name: 'Español' },
  { code: 'fr', name: 'Français' },
  { code: 'de', name: 'Deutsch' },
  { code: 'pt', name: 'Português' },
  { code: 'ru', name: 'Русский' },
  { code: 'zh', name: '中文' },
  { code: 'ko', name: '한국어' },
];

export type Catalogue = Readonly<Record<string, string>>;

/** Every key the English catalogue holds; English is the complete base table. */
export type MessageKey = keyof typeof en;

export type TranslateParams = Readonly<Record<string, string | number>>;

export type Translate = (key: MessageKey | (string & {}), params?: TranslateParams) => string;

export const CATALOGUES: Readonly<Record<UiLanguage, Catalogue>> = { en, es, fr, de, pt, ru, zh, ko };

export function isUiLanguage(code: unknown): code is UiLanguage {
  return typeof code === 'string' && Object.prototype.hasOwnProperty.call(CATALOGUES, code);
}

// Own properties only: a key such as "constructor" must not resolve to something inherited.
function lookup(table: Catalogue | undefined, key: string): string | undefined {
  if (!table || !Object.prototype.hasOwnProperty.call(table, key)) return undefined;
  const text = table[key];
  return typeof text === 'string' ? text : undefined;
}

const PLACEHOLDER = /\{([^{}]+)\}/g;

/**
 * Fills "{name}" placeholders in one pass over the catalogue text, so a value that itself looks
 * like a placeholder (a display name such as "{count}") is shown as typed and never expanded.
 */
export function fillPlaceholders(text: string, params?: TranslateParams): string {
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

/** The text of `key` in `lang`, else in English, else the key itself, with placeholders filled. */
export function translateIn(lang: string, key: string, params?: TranslateParams): string {
  const table = isUiLanguage(lang) ? CATALOGUES[lang] : undefined;
  const text = lookup(table, key) ?? lookup(CATALOGUES.en, key) ?? key;
  return fillPlaceholders(text, params);
}
