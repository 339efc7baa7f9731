import { useState } from 'react';
import { localStore } from '../../core';
import { useT } from '../../core/i18n';
import { chooseTheme, THEMES, themeStart } from './appearance';
import { Hint } from './SettingsDialog';

export function ThemeTab() {
  const t = useT();
  const [current, setCurrent] = useState(() => themeStart(localStore));
  return (
    <>
      <Hint>{t('settings.themeHint')}</Hint>
      <div className="grid grid-cols-2 gap-2">
        {THEMES.map((theme) => {
          const active = theme.id === current;
          return (
            <button
              key={theme.id}
              type="button"
              data-theme-choice={theme.id}
              aria-pressed={active}
              className={
                'flex items-center gap-2 rounded-lg border p-2 text-left transition-colors ' +
                (active ? 'border-emerald/60 bg-emerald/10' : 'border-line hover:border-emerald/30')
              }
              onClick={() => {
                chooseTheme(localStore, document.documentElement, theme.id);
                setCurrent(theme.id);
              }}
            >
              <span
                aria-hidden
                className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md"
                style={{ background: theme.background, border: `1px solid ${theme.accent}` }}
              >
                <span className="h-2.5 w-2.5 rounded-full" style={{ background: theme.accent }} />
              </span>
              <span className="min-w-0">
                <span className="block truncate text-sm font-medium text-ink">{t(theme.name)}</span>
                <span className={'block text-xs ' + (active ? 'text-emerald' : 'text-mute')}>{active ? t('settings.active') : t('settings.select')}</span>
              </span>
            </button>
          );
        })}
      </div>
    </>
  );
}
