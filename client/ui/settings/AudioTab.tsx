import { RefreshCw } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useT } from '../../core/i18n';
import { NeonButton } from '../common/NeonButton';
import { InputModeFields } from './InputModeFields';
import { Divider, Hint } from './SettingsDialog';
import { Switch } from './Switch';
import {
  inputDevice,
  listDevices,
  masterVolume,
  noiseSuppression,
  outputDevice,
  setInputDevice,
  setMasterVolume,
  setNoiseSuppression,
  setOutputDevice,
  type AudioDevice,
  type AudioDevices,
} from '../../voice';

export const SAVED_CHECK_MS = 1600;

/** Opens the microphone and closes it at once, so the platform reveals device names; false when refused. */
async function askMicrophone(): Promise<boolean> {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    stream.getTracks().forEach((track) => track.stop());
    return true;
  } catch {
    return false;
  }
}

/** The label of a device, or the fallback text with the first six characters of its id. */
export function deviceLabel(d: AudioDevice, fallback: (id: string) => string): string {
  return d.label || fallback(d.deviceId.slice(0, 6));
}

export function AudioTab() {
  const t = useT();
  const [devices, setDevices] = useState<AudioDevices>({ inputs: [], outputs: [] });
  const [hint, setHint] = useState(false);
  const [input, setInput] = useState(inputDevice);
  const [output, setOutput] = useState(outputDevice);
  const [volume, setVolume] = useState(masterVolume);
  const [suppress, setSuppress] = useState(noiseSuppression);
  const [saved, setSaved] = useState(false);
  const alive = useRef(true);

  const refresh = useCallback(async () => {
    setHint(false);
    const allowed = await askMicrophone();
    const list = await listDevices();
    if (!alive.current) return;
    if (!allowed) setHint(true);
    setDevices(list);
  }, []);

  useEffect(() => {
    alive.current = true;
    void refresh();
    const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
    const onChange = () => void refresh();
    media?.addEventListener?.('devicechange', onChange);
    return () => {
      alive.current = false;
      media?.removeEventListener?.('devicechange', onChange);
    };
  }, [refresh]);

  useEffect(() => {
    if (!saved) return;
    const timer = setTimeout(() => setSaved(false), SAVED_CHECK_MS);
    return () => clearTimeout(timer);
  }, [saved]);

  const select = (name: string, value: string, list: AudioDevice[], fallback: (id: string) => string, onChange: (v: string) => void) => (
    <select className="field mt-1" name={name} value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">{t('settings.systemDefault')}</option>
      {list.map((d) => (
        <option key={d.deviceId} value={d.deviceId}>
          {deviceLabel(d, fallback)}
        </option>
      ))}
    </select>
  );

  return (
    <>
      <label className="block text-sm text-mute">
        <span className="flex items-center justify-between">
          {t('settings.microphone')}
          <button type="button" className="inline-flex items-center gap-1 text-xs text-cyber hover:underline" onClick={() => void refresh()}>
            <RefreshCw size={12} />
            {t('settings.refresh')}
          </button>
        </span>
        {select('microphone', input, devices.inputs, (id) => t('settings.microphoneFallback', { id }), setInput)}
      </label>
      {hint && <Hint>{t('settings.micAccessHint')}</Hint>}
      <label className="block text-sm text-mute">
        {t('settings.speakerOutput')}
        {select('speaker', output, devices.outputs, (id) => t('settings.speakerFallback', { id }), setOutput)}
      </label>
      <label className="block text-sm text-mute">
        {t('settings.masterVolume', { value: volume })}
        <input
          type="range"
          name="masterVolume"
          min={0}
          max={100}
          value={volume}
          className="mt-1 w-full accent-[rgb(var(--c-emerald))]"
          onChange={(e) => {
            const v = Number(e.target.value);
            setVolume(v);
            setMasterVolume(v);
          }}
        />
      </label>
      <Switch
        name="noiseSuppression"
        checked={suppress}
        label={t('settings.noiseSuppression')}
        hint={t('settings.noiseSuppressionHint')}
        onChange={(next) => {
          // Takes effect at once, in a call too; a suppressor that cannot start is reported by the
          // voice session where voice problems are shown.
          setSuppress(next);
          void setNoiseSuppression(next);
        }}
      />
      <NeonButton
        onClick={() =>
          void Promise.all([setInputDevice(input), setOutputDevice(output)]).then(() => {
            setMasterVolume(volume);
            if (alive.current) setSaved(true);
          })
        }
      >
        {saved ? t('settings.savedCheck') : t('settings.saveAudio')}
      </NeonButton>
      <Divider />
      <InputModeFields />
    </>
  );
}
