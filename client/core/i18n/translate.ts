import { isUiLanguage, loadedCatalogue, type Catalogue, type MessageKey } from './catalogues';

export { UI_LANGUAGES, isUiLanguage, type UiLanguage, type Catalogue, type MessageKey } from './catalogues';

export type TranslateParams = Readonly<Record<string, string | number>>;

export type Translate = (key: MessageKey | (string & {}), params?: TranslateParams) => string;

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

/**
 * The text of `key` in `lang`, else in English, else the key itself, with placeholders filled.
 * Only catalogues already fetched are consulted: pages render once their language is in.
 */
export function translateIn(lang: string, key: string, params?: TranslateParams): string {
  const table = isUiLanguage(lang) ? loadedCatalogue(lang) : undefined;
  const text = lookup(table, key) ?? lookup(loadedCatalogue('en'), key) ?? key;
  return fillPlaceholders(text, params);
}
