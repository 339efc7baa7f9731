/** A password or passphrase field of the security tabs; `autoComplete` tells managers which kind. */
export function SecretField({
  name,
  placeholder,
  value,
  onChange,
  autoComplete = 'current-password',
  labelled = false,
  className = 'field',
}: {
  name: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  autoComplete?: 'current-password' | 'new-password';
  /** Names the field by its placeholder for screen readers (when no visible label wraps it). */
  labelled?: boolean;
  className?: string;
}) {
  return (
    <input
      className={className}
      type="password"
      name={name}
      autoComplete={autoComplete}
      aria-label={labelled ? placeholder : undefined}
      placeholder={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}
