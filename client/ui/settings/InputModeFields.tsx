import { useEffect, useState } from 'react';
import { inHost } from '../../core/bridge';
import { useT } from '../../core/i18n';
import { readPttKey, readSensitivity, writeSensitivity } from '../../voice';
import { pushToTalkMode, setPushToTalkKey, setPushToTalkMode } from '../shell/operations';
import { Hint } from './SettingsDialog';

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta', 'AltGraph', 'CapsLock']);

/** The accelerator a key press names ("F8", "Ctrl+K", "Space"), or null for a modifier alone. */
export function acceleratorOf(e: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'altKey' | 'shiftKey'>): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  let key = e.key === ' ' || e.code === 'Space' ? 'Space' : e.key;
  // Shift changes the printed key; the physical one is what the listener matches.
  if (key.length === 1 && /^(Key[A-Z]|Digit\d)$/.test(e.code)) key = e.code.slice(-1);
  else if (key.length === 1) key = key.toUpperCase();
  const mods = [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift'].filter(Boolean);
  return [...mods, key].join('+');
}

/** How the microphone opens: voice activity with its sensitivity, or push-to-talk with its key. */
export function InputModeFields() {
  const t = useT();
  const [ptt, setPtt] = useState(pushToTalkMode);
  const [key, setKey] = useState(readPttKey);
  const [recording, setRecording] = useState(false);
  const [sensitivity, setSensitivity] = useState(readSensitivity);

  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape') return setRecording(false);
      const accel = acceleratorOf(e);
      if (!accel) return;
      setPushToTalkKey(accel);
      setKey(accel);
      setRecording(false);
    };
    // Captured before the dialog's own keys, so Escape here does not close the settings.
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [recording]);

  const choose = (next: boolean) => {
    setPtt(next);
    setPushToTalkMode(next);
  };

  return (
    <fieldset data-field="input-mode" className="space-y-2">
      <legend className="text-sm text-mute">{t('settings.inputMode')}</legend>
      <div className="flex flex-wrap gap-4 text-sm text-ink">
        <label className="flex items-center gap-2">
          <input type="radio" name="inputMode" value="voice" checked={!ptt} onChange={() => choose(false)} />
          {t('settings.voiceActivity')}
        </label>
        <label className="flex items-center gap-2">
          <input type="radio" name="inputMode" value="ptt" checked={ptt} onChange={() => choose(true)} />
          {t('settings.pushToTalk')}
        </label>
      </div>
      {ptt ? (
        <div className="space-y-1">
          <div className="flex flex-wrap items-center gap-2 text-sm text-mute">
            {t('settings.pttKey')}
            <kbd data-ptt-key={key} className="rounded border border-line bg-obsidian/60 px-2 py-0.5 font-stat text-ink">
              {key}
            </kbd>
            <button
              type="button"
              data-action="record-ptt-key"
              aria-pressed={recording}
              className="rounded-md border border-line px-2 py-0.5 text-xs text-cyber hover:border-cyber/60"
              onClick={() => setRecording((r) => !r)}
            >
              {recording ? t('settings.pttKeyPress') : t('settings.pttKeyChange')}
            </button>
          </div>
          {!inHost && <Hint>{t('settings.pttKeyBrowserHint')}</Hint>}
        </div>
      ) : (
        <label className="block text-sm text-mute">
          {t('settings.sensitivity', { value: sensitivity })}
          <input
            type="range"
            name="inputSensitivity"
            min={0}
            max={100}
            value={sensitivity}
            className="mt-1 w-full accent-[rgb(var(--c-emerald))]"
            onChange={(e) => {
              const v = Number(e.target.value);
              setSensitivity(v);
              writeSensitivity(v);
            }}
          />
          <Hint>{t('settings.sensitivityHint')}</Hint>
        </label>
      )}
    </fieldset>
  );
}
