import { useMemo } from 'react';
import { createLanguageStore, type LanguageStoreHook } from './store';
import { translateIn, type Translate, type TranslateParams, type UiLanguage } from './translate';

export {
  UI_LANGUAGES,
  isUiLanguage,
  translateIn,
  fillPlaceholders,
  type UiLanguage,
  type MessageKey,
  type Translate,
  type TranslateParams,
  type Catalogue,
} from './translate';
export { loadCatalogue, loadedCatalogue } from './catalogues';
export { initialLanguage, startLanguage, UI_LANG_STORAGE_KEY, type LanguageEnvironment } from './choice';
export { createLanguageStore, type LanguageState, type CatalogueLoader } from './store';

/**
 * The page's language store. In React: `LanguageStore((s) => s.lang)`; elsewhere:
 * `LanguageStore.getState().setLang('de')` and `LanguageStore.subscribe(...)`.
 */
export const LanguageStore: LanguageStoreHook = createLanguageStore();

/** Settles once the page's start language can be shown (never rejects). */
export function languageReady(): Promise<void> {
  return LanguageStore.getState().ready;
}

/** Looks a text up in the current interface language (for code outside React components). */
export const translate: Translate = (key, params?: TranslateParams) =>
  translateIn(LanguageStore.getState().lang, key, params);

/** `t` bound to the current language; the calling component re-renders when the language changes. */
export function useT(): Translate {
  const lang = LanguageStore((s) => s.lang);
  return useMemo<Translate>(() => (key, params) => translateIn(lang, key, params), [lang]);
}

/** The current interface language, its setter and a language that could not be fetched, for the language select. */
export function useLanguage(): [UiLanguage, (code: string) => Promise<void>, UiLanguage | null] {
  const lang = LanguageStore((s) => s.lang);
  const setLang = LanguageStore((s) => s.setLang);
  const failed = LanguageStore((s) => s.failed);
  return [lang, setLang, failed];
}
