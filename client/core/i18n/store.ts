import { create } from 'zustand';
import { browserStore, type KeyValueStore } from './storage';
import { isUiLanguage, type UiLanguage } from './translate';

export const UI_LANG_STORAGE_KEY = 'tmh_ui_lang';

export interface LanguageState {
  lang: UiLanguage;
  /** Switches the interface language, remembers it on this device and marks the document. */
  setLang: (code: string) => void;
}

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

export function createLanguageStore(env: LanguageEnvironment = defaultEnvironment()) {
  return create<LanguageState>()((set) => ({
    // The static markup already declares English; the attribute only follows explicit choices.
    lang: initialLanguage(env.storage.get(UI_LANG_STORAGE_KEY), env.platformLanguage()),
    setLang: (code) => {
      // Only codes the catalogue has are accepted, so a bad value is never remembered.
      if (!isUiLanguage(code)) return;
      env.storage.set(UI_LANG_STORAGE_KEY, code);
      const root = env.root();
      if (root) root.lang = code;
      set({ lang: code });
    },
  }));
}

export type LanguageStoreHook = ReturnType<typeof createLanguageStore>;
