// Message translation: the server's translator for plain text, and only the web view's on-device
// facility for encrypted text, which must never leave the device.
import { listTranslationLanguages, translateText } from '../../core';
import { TRANSLATION_LANGUAGES, languageName } from '../login/languages';
import { translationMemoKey } from '../../e2ee/conversations';

export interface Translation {
  text: string;
  /** lower-case language code of the original */
  source: string;
}

/** The slice of the platform's on-device translation facility that is used. */
export interface OnDeviceFacility {
  createDetector(): Promise<{ detect(text: string): Promise<{ detectedLanguage?: string }[]> }>;
  availability(sourceLanguage: string, targetLanguage: string): Promise<string>;
  createTranslator(sourceLanguage: string, targetLanguage: string): Promise<{ translate(text: string): Promise<string> }>;
}

type Detector = Awaited<ReturnType<OnDeviceFacility['createDetector']>>;
type Translator = Awaited<ReturnType<OnDeviceFacility['createTranslator']>>;

interface PlatformDetectorApi {
  create(): Promise<Detector>;
}
interface PlatformTranslatorApi {
  availability(o: { sourceLanguage: string; targetLanguage: string }): Promise<string>;
  create(o: { sourceLanguage: string; targetLanguage: string }): Promise<Translator>;
}

function platformFacility(): OnDeviceFacility | null {
  const g = globalThis as { LanguageDetector?: PlatformDetectorApi; Translator?: PlatformTranslatorApi };
  const D = g.LanguageDetector;
  const T = g.Translator;
  if (!D || !T || typeof D.create !== 'function' || typeof T.create !== 'function') return null;
  return {
    createDetector: () => D.create(),
    availability: (sourceLanguage, targetLanguage) => T.availability({ sourceLanguage, targetLanguage }),
    createTranslator: (sourceLanguage, targetLanguage) => T.create({ sourceLanguage, targetLanguage }),
  };
}

let facility: OnDeviceFacility | null | undefined;
let detector: Promise<Detector> | null = null;
const translators = new Map<string, Translator>();
const memo = new Map<string, Promise<Translation | null>>();

function onDevice(): OnDeviceFacility | null {
  if (facility === undefined) facility = platformFacility();
  return facility;
}

/** Whether encrypted text can be translated here at all. */
export function onDeviceTranslationAvailable(): boolean {
  return onDevice() !== null;
}

/** Tests replace the platform facility (null = none) and start with empty caches. */
export function resetTranslationForTests(next?: OnDeviceFacility | null): void {
  facility = next;
  detector = null;
  translators.clear();
  memo.clear();
}

async function translatePlain(text: string, target: string): Promise<Translation | null> {
  const r = await translateText(text, target, 'auto');
  const translated = typeof r?.translated_text === 'string' ? r.translated_text : '';
  const source = typeof r?.detected_language === 'string' ? r.detected_language.toLowerCase() : '';
  if (!translated || source === target.toLowerCase()) return null;
  return { text: translated, source };
}

async function translateOnDevice(text: string, target: string): Promise<Translation | null> {
  const f = onDevice();
  if (!f) return null;
  if (!detector) {
    detector = f.createDetector();
    // A detector that failed to start may work on a later attempt.
    detector.catch(() => (detector = null));
  }
  const found = await (await detector).detect(text);
  const source = (found[0]?.detectedLanguage ?? '').toLowerCase();
  if (!source || source === 'und' || source === target.toLowerCase()) return null;
  const key = `${source}->${target}`;
  let tr = translators.get(key);
  if (!tr) {
    if ((await f.availability(source, target)) === 'unavailable') return null;
    tr = await f.createTranslator(source, target);
    translators.set(key, tr);
  }
  const out = await tr.translate(text);
  return out ? { text: out, source } : null;
}

/**
 * A translation of a message's text into the target language, or null. Results (nothing
 * included) are kept for the life of the page, encrypted ones apart from plain ones.
 */
export function translateMessage(text: string, target: string, encrypted: boolean): Promise<Translation | null> {
  const trimmed = text.trim();
  if (!trimmed || !target) return Promise.resolve(null);
  const key = translationMemoKey(encrypted, target, text);
  const known = memo.get(key);
  if (known) return known;
  const run = (encrypted ? translateOnDevice(trimmed, target) : translatePlain(text, target)).catch(() => null);
  memo.set(key, run);
  return run;
}

let languages: { code: string; label: string }[] = TRANSLATION_LANGUAGES.map((l) => ({ ...l }));

/** The name of a language code in the interface language, else the translator's name for it, else the code. */
export function languageLabel(code: string): string {
  const c = code.toLowerCase();
  return languageName(code, undefined, languages.find((l) => l.code.toLowerCase() === c)?.label ?? code);
}

/** Loads the server's language table; the built-in one stays when it has none. */
export async function loadTranslationLanguages(): Promise<{ code: string; label: string }[]> {
  try {
    const list = await listTranslationLanguages();
    const table = (Array.isArray(list) ? list : [])
      .filter((l) => l && typeof l.code === 'string' && l.code)
      .map((l) => ({ code: l.code, label: typeof l.name === 'string' && l.name ? l.name : l.code }));
    if (table.length > 0) languages = table;
  } catch {
    /* the built-in table stays */
  }
  return languages;
}
