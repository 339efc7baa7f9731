import { useState } from 'react';
import { localStore, useSpellcheckStore } from '../../core';
import { useT } from '../../core/i18n';
import {
  CHAT_DIM,
  CHAT_FONTS,
  CHAT_SIZE,
  chatDimStart,
  chatFontStart,
  chatSizeStart,
  chooseChatDim,
  chooseChatFont,
  chooseChatSize,
} from './appearance';
import { Divider, Hint } from './SettingsDialog';
import { Switch } from './Switch';

export function ChatTab() {
  const t = useT();
  const root = document.documentElement;
  const [size, setSize] = useState(() => chatSizeStart(localStore));
  const [font, setFont] = useState(() => chatFontStart(localStore));
  const [dim, setDim] = useState(() => chatDimStart(localStore));
  const spellcheck = useSpellcheckStore((s) => s.spellcheck);
  const setSpellcheck = useSpellcheckStore((s) => s.setSpellcheck);

  const pickSize = (v: number) => {
    chooseChatSize(localStore, root, v);
    setSize(v);
  };
  const pickFont = (v: string) => {
    chooseChatFont(localStore, root, v);
    setFont(v);
  };
  const pickDim = (v: number) => {
    chooseChatDim(localStore, root, v);
    setDim(v);
  };

  return (
    <>
      <Hint>{t('settings.chatHint')}</Hint>
      <div data-chat-preview="" className="relative overflow-hidden rounded-lg border border-line">
        <img src="/assets/chat-bg.jpg" alt="" className="absolute inset-0 h-full w-full object-cover" />
        <div className="absolute inset-0" style={{ background: 'rgb(var(--c-obsidian))', opacity: 'var(--chat-dim, 0.5)' }} />
        <div className="relative p-3">
          <span className="text-xs font-semibold text-emerald">Tarnholm</span>
          <p className="text-ink" style={{ fontFamily: 'var(--chat-font-family)', fontSize: 'var(--chat-font-size)', lineHeight: 1.55 }}>
            {t('settings.chatPreviewSample')}
          </p>
        </div>
      </div>
      <label className="block text-sm text-mute">
        {t('settings.font')}
        <select className="field mt-1" name="chatFont" value={font} onChange={(e) => pickFont(e.target.value)}>
          {CHAT_FONTS.map((f) => (
            <option key={f.key} value={f.key}>
              {f.key === 'rajdhani' ? f.label : t(f.label)}
            </option>
          ))}
        </select>
      </label>
      <label className="block text-sm text-mute">
        <span className="flex justify-between">
          {t('settings.textSize')}
          <span className="font-stat text-emerald">{size}px</span>
        </span>
        <input
          type="range"
          name="chatSize"
          min={CHAT_SIZE.min}
          max={CHAT_SIZE.max}
          value={size}
          className="mt-1 w-full accent-[rgb(var(--c-emerald))]"
          onChange={(e) => pickSize(Number(e.target.value))}
        />
      </label>
      <label className="block text-sm text-mute">
        <span className="flex justify-between">
          {t('settings.backgroundDimming')}
          <span className="font-stat text-emerald">{dim}%</span>
        </span>
        <input
          type="range"
          name="chatDim"
          min={CHAT_DIM.min}
          max={CHAT_DIM.max}
          value={dim}
          className="mt-1 w-full accent-[rgb(var(--c-emerald))]"
          onChange={(e) => pickDim(Number(e.target.value))}
        />
        <Hint>{t('settings.backgroundDimmingHint')}</Hint>
      </label>
      <Divider />
      <Switch name="spellcheck" checked={spellcheck} onChange={setSpellcheck} label={t('settings.spellcheck')} hint={t('settings.spellcheckHint')} />
      <button
        type="button"
        className="text-sm text-cyber hover:underline"
        onClick={() => {
          pickSize(CHAT_SIZE.fallback);
          pickFont('sans');
          pickDim(CHAT_DIM.fallback);
        }}
      >
        {t('settings.resetDefaults')}
      </button>
    </>
  );
}
