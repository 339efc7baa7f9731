import type { ReactNode } from 'react';

/** An on/off switch with its label and hint; the whole row toggles. */
export function Switch({
  checked,
  onChange,
  label,
  hint,
  name,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: ReactNode;
  hint?: ReactNode;
  name?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      data-switch={name}
      className="flex w-full items-start justify-between gap-4 rounded-lg p-2 text-left hover:bg-white/[0.03]"
      onClick={() => onChange(!checked)}
    >
      <span className="min-w-0">
        <span className="block text-sm font-medium text-ink">{label}</span>
        {hint && <span className="mt-0.5 block text-xs text-mute">{hint}</span>}
      </span>
      <span
        aria-hidden
        className={
          'relative mt-0.5 h-5 w-9 shrink-0 rounded-full border transition-colors ' +
          (checked ? 'border-emerald/70 bg-emerald/40' : 'border-line bg-obsidian')
        }
      >
        <span className={'absolute top-0.5 h-3.5 w-3.5 rounded-full transition-all ' + (checked ? 'left-[18px] bg-emerald' : 'left-0.5 bg-mute')} />
      </span>
    </button>
  );
}
