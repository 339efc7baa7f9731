import { create } from 'zustand';
import { useT } from '../../core/i18n';
import { MAX_USER_VOLUME, voiceSession } from '../../voice';

export type VolumeKind = 'voice' | 'screen';

// Sliders of one person may be on screen twice (their row and their card): a change through one
// moves the other.
const useVolumeRevision = create<{ revision: number; bump(): void }>((set) => ({
  revision: 0,
  bump: () => set((s) => ({ revision: s.revision + 1 })),
}));

const read = (identity: string, kind: VolumeKind) =>
  kind === 'voice' ? voiceSession().userVolume(identity) : voiceSession().screenVolume(identity);

/** How loud one person's voice, or the sound of their shared screen, plays here: 0 to 200 %. */
export function VolumeSlider({ identity, kind, className = '' }: { identity: string; kind: VolumeKind; className?: string }) {
  const t = useT();
  // The session keeps the value (and stores it for the next start); a revision only redraws.
  useVolumeRevision((s) => s.revision);
  const bump = useVolumeRevision((s) => s.bump);
  const value = read(identity, kind);
  const label = t(kind === 'voice' ? 'voice.userVolume' : 'voice.screenVolume', { value });
  return (
    <label className={'block text-xs text-mute ' + className} onClick={(e) => e.stopPropagation()}>
      {label}
      <input
        type="range"
        name={kind === 'voice' ? 'userVolume' : 'screenVolume'}
        data-volume-for={identity}
        data-volume-kind={kind}
        min={0}
        max={MAX_USER_VOLUME * 100}
        step={5}
        value={value}
        aria-label={label}
        className="mt-1 block w-full accent-[rgb(var(--c-emerald))]"
        onChange={(e) => {
          const v = Number(e.target.value);
          if (kind === 'voice') voiceSession().setUserVolume(identity, v);
          else voiceSession().setScreenVolume(identity, v);
          bump();
        }}
      />
    </label>
  );
}
