import { LanguageStore } from '../../core/i18n';

/** Languages offered as a preferred language at sign-up, and the fallback list of message translation. */
export const TRANSLATION_LANGUAGES: readonly { code: string; label: string }[] = [
  'en', 'es', 'fr', 'de', 'pt', 'it', 'nl', 'pl', 'ru', 'uk', 'tr', 'ar', 'hi', 'zh', 'ja', 'ko',
].map((code) => ({ code, label: code }));

const namers = new Map<string, Intl.DisplayNames | null>();

/**
 * A language's name in the interface language ("de" is "German" in English, "Deutsch" in
 * German); `fallback` (a name the translator sent) or the code when the platform has no name for it.
 */
export function languageName(code: string, uiLang: string = LanguageStore.getState().lang, fallback = code): string {
  let namer = namers.get(uiLang);
  if (namer === undefined) {
    try {
      namer = new Intl.DisplayNames([uiLang], { type: 'language', fallback: 'none' });
    } catch {
      namer = null;
    }
    namers.set(uiLang, namer);
  }
  try {
    return namer?.of(code) ?? fallback;
  } catch {
    return fallback;
  }
}
