// Which language a page starts in and where the choice is kept. Kept apart from the store so an
// entry script can start fetching the catalogue before the store's own scripts have arrived.
import { isUiLanguage, type UiLanguage } from './catalogues';
import { browserStore, type KeyValueStore } from './storage';

export const UI_LANG_STORAGE_KEY = 'tmh_ui_lang';

export interface LanguageEnvironment {
  storage: KeyValueStore;
  /** The platform's preferred language tag, such as "pt-BR". */
  platformLanguage: () => string | undefined;
  /** The element whose `lang` attribute names the page's language. */
  root: () => { lang: string } | null | undefined;
}

export function initialLanguage(stored: string | null, platform: string | undefined): UiLanguage {
  if (isUiLanguage(stored)) return stored;
  const primary = (platform ?? '').split('-')[0].toLowerCase();
  return isUiLanguage(primary) ? primary : 'en';
}

export function defaultEnvironment(): LanguageEnvironment {
  return {
    storage: browserStore(),
    platformLanguage: () => {
      try {
        return typeof navigator === 'undefined' ? undefined : navigator.language;
      } catch {
        return undefined;
      }
    },
    root: () => (typeof document === 'undefined' ? null : document.documentElement),
  };
}

/** The language this page starts in: the one chosen on this device, else the platform's, else English. */
export function startLanguage(env: LanguageEnvironment = defaultEnvironment()): UiLanguage {
  return initialLanguage(env.storage.get(UI_LANG_STORAGE_KEY), env.platformLanguage());
}
