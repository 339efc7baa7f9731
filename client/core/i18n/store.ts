import { create } from 'zustand';
import { loadCatalogue, loadedCatalogue, type UiLanguage, isUiLanguage } from './catalogues';
import { UI_LANG_STORAGE_KEY, defaultEnvironment, startLanguage, type LanguageEnvironment } from './choice';

export interface LanguageState {
  lang: UiLanguage;
  /** A language whose catalogue could not be fetched when it was last chosen. */
  failed: UiLanguage | null;
  /**
   * Switches the interface language once its catalogue is in, remembers it on this device and
   * marks the document. Until then the page stays in the language it shows; the returned promise
   * settles when the switch is done or has failed.
   */
  setLang: (code: string) => Promise<void>;
  /** Settles once the start language's catalogue (or English, when that one fails) is in. */
  ready: Promise<void>;
}

export type CatalogueLoader = {
  loaded: (lang: UiLanguage) => unknown;
  load: (lang: UiLanguage) => Promise<unknown>;
};

const catalogueLoader: CatalogueLoader = { loaded: loadedCatalogue, load: loadCatalogue };

export function createLanguageStore(env: LanguageEnvironment = defaultEnvironment(), catalogues: CatalogueLoader = catalogueLoader) {
  // Only the last choice counts: a slow catalogue arriving after a later choice is not applied.
  let latest = 0;
  return create<LanguageState>()((set, get) => {
    const apply = (lang: UiLanguage) => {
      env.storage.set(UI_LANG_STORAGE_KEY, lang);
      const root = env.root();
      if (root) root.lang = lang;
      set({ lang, failed: null });
    };
    const first = startLanguage(env);
    // The static markup already declares English; the attribute only follows explicit choices.
    const ready = catalogues.load(first).then(
      () => undefined,
      async () => {
        // A page that cannot fetch its language is still usable in English; the stored choice is
        // kept, so the next start tries that language again.
        if (get().lang === first && latest === 0) set({ lang: 'en', failed: first });
        await catalogues.load('en').catch(() => undefined);
      },
    );
    return {
      lang: first,
      failed: null,
      ready,
      setLang: async (code) => {
        // Only codes the catalogue has are accepted, so a bad value is never remembered.
        if (!isUiLanguage(code)) return;
        const ticket = ++latest;
        if (catalogues.loaded(code)) {
          apply(code);
          return;
        }
        try {
          await catalogues.load(code);
        } catch {
          if (ticket === latest) set({ failed: code });
          return;
        }
        if (ticket === latest) apply(code);
      },
    };
  });
}

export type LanguageStoreHook = ReturnType<typeof createLanguageStore>;
