// The interface catalogues. Each is a chunk of its own, fetched the first time its language is
// shown, so a page carries one language's texts instead of all eight. The build fills each
// translation's gaps from English (completeCatalogues.ts), so one catalogue holds every text.
import type english from './en.json';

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
export type MessageKey = keyof typeof english;

// Literal paths, one per language: the bundler can only split out an import it can read.
const LOADERS: Readonly<Record<UiLanguage, () => Promise<{ default: Catalogue }>>> = {
  en: () => import('./en.json?complete'),
  es: () => import('./es.json?complete'),
  fr: () => import('./fr.json?complete'),
  de: () => import('./de.json?complete'),
  pt: () => import('./pt.json?complete'),
  ru: () => import('./ru.json?complete'),
  zh: () => import('./zh.json?complete'),
  ko: () => import('./ko.json?complete'),
};

export function isUiLanguage(code: unknown): code is UiLanguage {
  return typeof code === 'string' && Object.prototype.hasOwnProperty.call(LOADERS, code);
}

const loaded = new Map<UiLanguage, Catalogue>();
const inFlight = new Map<UiLanguage, Promise<Catalogue>>();

/** The catalogue of `lang` if it has been fetched already. */
export function loadedCatalogue(lang: UiLanguage): Catalogue | undefined {
  return loaded.get(lang);
}

/**
 * Fetches the catalogue of `lang` once; callers asking while it is on its way share the fetch.
 * A failed fetch is forgotten, so choosing the language again tries again.
 */
export function loadCatalogue(lang: UiLanguage): Promise<Catalogue> {
  const ready = loaded.get(lang);
  if (ready) return Promise.resolve(ready);
  let pending = inFlight.get(lang);
  if (!pending) {
    pending = LOADERS[lang]()
      .then((module) => {
        loaded.set(lang, module.default);
        return module.default;
      })
      .finally(() => inFlight.delete(lang));
    inFlight.set(lang, pending);
  }
  return pending;
}
