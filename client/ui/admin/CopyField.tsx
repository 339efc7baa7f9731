import { Check, Copy } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../core/i18n';

async function copyText(text: string, field: HTMLInputElement | null): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Pages outside a secure context have no clipboard API; the selection still copies.
    field?.select();
    document.execCommand?.('copy');
  }
}

/** A read-only value that selects itself on focus, with a copy button that confirms for 1.5 s. */
export function CopyField({
  name,
  value,
  disabled = false,
  className = '',
}: {
  name: string;
  value: string;
  disabled?: boolean;
  className?: string;
}) {
  const t = useT();
  const field = useRef<HTMLInputElement>(null);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return (
    <div className="flex gap-2">
      <input ref={field} className={'field ' + className} name={name} readOnly value={value} onFocus={(e) => e.target.select()} />
      <button
        type="button"
        className="icon-btn h-auto w-10 shrink-0 border border-line disabled:opacity-40"
        data-copy={name}
        aria-label={copied ? t('invite.copied') : t('invite.copy')}
        title={copied ? t('invite.copied') : t('invite.copy')}
        disabled={disabled || value === ''}
        onClick={() => {
          void copyText(value, field.current);
          setCopied(true);
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => setCopied(false), 1500);
        }}
      >
        {copied ? <Check size={16} className="text-emerald" /> : <Copy size={16} />}
      </button>
    </div>
  );
}
