import { useMemo } from 'react';
import { createLanguageStore, type LanguageStoreHook } from './store';
import { translateIn, type Translate, type TranslateParams, type UiLanguage } from './translate';

export {
  UI_LANGUAGES,
  CATALOGUES,
  isUiLanguage,
  translateIn,
  fillPlaceholders,
  type UiLanguage,
  type MessageKey,
  type Translate,
  type TranslateParams,
  type Catalogue,
} from './translate';
export {
  createLanguageStore,
  initialLanguage,
  UI_LANG_STORAGE_KEY,
  type LanguageState,
  type LanguageEnvironment,
} from './store';

/**
 * The page's language store. In React: `LanguageStore((s) => s.lang)`; elsewhere:
 * `LanguageStore.getState().setLang('de')` and `LanguageStore.subscribe(...)`.
 */
export const LanguageStore: LanguageStoreHook = createLanguageStore();

/** Looks a text up in the current interface language (for code outside React components). */
export const translate: Translate = (key, params?: TranslateParams) =>
  translateIn(LanguageStore.getState().lang, key, params);

/** `t` bound to the current language; the calling component re-renders when the language changes. */
export function useT(): Translate {
  const lang = LanguageStore((s) => s.lang);
  return useMemo<Translate>(() => (key, params) => translateIn(lang, key, params), [lang]);
}

/** The current interface language and its setter, for the language select. */
export function useLanguage(): [UiLanguage, (code: string) => void] {
  const lang = LanguageStore((s) => s.lang);
  const setLang = LanguageStore((s) => s.setLang);
  return [lang, setLang];
}
