export type AvatarStatus = 'online' | 'idle' | 'dnd' | 'stream' | 'offline';

const GRADIENTS = [
  'linear-gradient(135deg, rgb(var(--c-emerald) / 0.3), rgb(var(--c-cyber) / 0.3))',
  'linear-gradient(135deg, rgb(var(--c-gold) / 0.3), rgb(var(--c-emerald) / 0.3))',
  'linear-gradient(135deg, rgb(var(--c-cyber) / 0.3), rgb(139 92 246 / 0.3))',
  'linear-gradient(135deg, rgb(244 63 94 / 0.3), rgb(var(--c-gold) / 0.3))',
];
const RING: Record<AvatarStatus, string> = {
  online: 'ring-online',
  idle: 'ring-idle',
  dnd: 'ring-dnd',
  stream: 'ring-stream',
  offline: 'ring-off',
};
const DOT: Record<AvatarStatus, string> = {
  online: 'bg-emerald',
  idle: 'bg-[#f5b942]',
  dnd: 'bg-danger',
  stream: 'bg-gold',
  offline: 'bg-[#3a463f]',
};

/** Which of the four gradients a name gets: a 31-multiplier hash over UTF-16 units, kept to 32 bits. */
export function avatarGradientIndex(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) | 0;
  return Math.abs(h % 4);
}

export function Avatar({
  name,
  url,
  status,
  size = 40,
  showStatus = true,
}: {
  name: string;
  url?: string | null;
  status?: AvatarStatus;
  size?: number;
  showStatus?: boolean;
}) {
  const dot = Math.max(8, Math.round(size * 0.28));
  return (
    <span
      className={'relative inline-flex shrink-0 rounded-full ' + (status ? RING[status] : '')}
      style={{ width: size, height: size }}
      data-avatar={name}
    >
      {url ? (
        <img src={url} alt="" className="h-full w-full rounded-full object-cover" draggable={false} />
      ) : (
        <span
          className="flex h-full w-full select-none items-center justify-center rounded-full font-semibold text-ink"
          style={{ background: GRADIENTS[avatarGradientIndex(name)], fontSize: size * 0.4 }}
        >
          {(Array.from(name)[0] ?? "").toUpperCase()}
        </span>
      )}
      {status && showStatus && (
        <span
          data-status={status}
          className={'absolute bottom-0 right-0 rounded-full border-2 border-obsidian ' + DOT[status]}
          style={{ width: dot, height: dot }}
        />
      )}
    </span>
  );
}
