import { useEffect, useState } from 'react';
import { updateMe, useMemberStore, useServerConfigStore, useTranslationTargetStore } from '../../core';
import { UI_LANGUAGES, useLanguage, useT } from '../../core/i18n';
import { TRANSLATION_LANGUAGES, languageName } from '../login/languages';
import { loadTranslationLanguages, onDeviceTranslationAvailable } from '../message/translation';
import { Divider, Hint } from './SettingsDialog';

/** Choosing a translation target; a chosen language is also kept on the server (silently). */
export function chooseTranslationTarget(code: string): void {
  useTranslationTargetStore.getState().setTarget(code);
  const me = useMemberStore.getState().me;
  if (!code || !me?.name) return;
  updateMe(me.name, me.avatarUrl ?? null, null, code).catch(() => {});
}

export function LanguageTab() {
  const t = useT();
  const [lang, setLang, failed] = useLanguage();
  const target = useTranslationTargetStore((s) => s.target);
  const translator = useServerConfigStore((s) => s.config?.translator !== false);
  const [languages, setLanguages] = useState<readonly { code: string; label: string }[]>(TRANSLATION_LANGUAGES);
  useEffect(() => {
    let cancelled = false;
    void loadTranslationLanguages().then((list) => {
      if (!cancelled && list.length > 0) setLanguages(list);
    });
    return () => {
      cancelled = true;
    };
  }, []);

  return (
    <>
      <label className="block text-sm text-mute">
        {t('settings.interfaceLanguage')}
        <select className="field mt-1" name="uiLanguage" value={lang} onChange={(e) => void setLang(e.target.value)}>
          {UI_LANGUAGES.map((l) => (
            <option key={l.code} value={l.code}>
              {l.name}
            </option>
          ))}
        </select>
        <Hint>{t('settings.interfaceLanguageHint')}</Hint>
        {failed && (
          <p role="alert" className="mt-1 text-sm text-danger">
            {t('settings.interfaceLanguageFailed')}
          </p>
        )}
      </label>
      <Divider />
      <Hint>{t('settings.translateHint')}</Hint>
      <label className="block text-sm text-mute">
        {t('settings.translateMessagesTo')}
        <select className="field mt-1" name="translateTo" value={target} onChange={(e) => chooseTranslationTarget(e.target.value)}>
          <option value="">{t('settings.dontTranslate')}</option>
          {languages.map((l) => (
            <option key={l.code} value={l.code}>
              {languageName(l.code, lang, l.label)}
            </option>
          ))}
        </select>
      </label>
      <Hint>
        {t(translator ? 'settings.translateExplain' : 'settings.translateExplainNone')} {onDeviceTranslationAvailable() ? t('settings.onDeviceSupported') : t('settings.onDeviceUnsupported')}
      </Hint>
    </>
  );
}
