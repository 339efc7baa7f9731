import type { ButtonHTMLAttributes } from 'react';

/** The emerald accent button: the primary action of a dialog. */
export function NeonButton({ className = '', type = 'button', ...rest }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      type={type}
      className={
        'inline-flex items-center justify-center gap-2 rounded-lg border border-emerald/60 bg-emerald/15 px-4 py-2 text-sm font-semibold text-emerald shadow-[0_0_12px_rgb(var(--c-emerald)/0.25)] transition hover:bg-emerald/25 hover:shadow-[0_0_18px_rgb(var(--c-emerald)/0.45)] disabled:cursor-not-allowed disabled:opacity-40 disabled:shadow-none ' +
        className
      }
      {...rest}
    />
  );
}
