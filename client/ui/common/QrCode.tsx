import qrcode from 'qrcode-generator';
import { useMemo } from 'react';

type Level = 'L' | 'M' | 'Q' | 'H';

/**
 * The symbol for `text`: with `fitLevel`, the error correction is raised from the lowest level to
 * the highest that still fits the smallest symbol the lowest level needs.
 */
export function qrModules(text: string, fitLevel: boolean, fixed: Level = 'M'): { n: number; dark: (r: number, c: number) => boolean } {
  const make = (level: Level, version: TypeNumber) => {
    const qr = qrcode(version, level);
    qr.addData(text, 'Byte');
    qr.make();
    return qr;
  };
  let qr = make(fitLevel ? 'L' : fixed, 0);
  if (fitLevel) {
    const version = ((qr.getModuleCount() - 17) / 4) as TypeNumber;
    for (const level of ['H', 'Q', 'M'] as const) {
      try {
        qr = make(level, version);
        break;
      } catch {
        /* does not fit this version at that level */
      }
    }
  }
  return { n: qr.getModuleCount(), dark: (r, c) => qr.isDark(r, c) };
}

/** A QR code of `text`, drawn as one SVG path, dark on white. */
export function QrCode({ text, size = 160, margin = 2, fitLevel = false }: { text: string; size?: number; margin?: number; fitLevel?: boolean }) {
  const { path, count } = useMemo(() => {
    const { n, dark } = qrModules(text, fitLevel);
    let d = '';
    for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (dark(r, c)) d += `M${c + margin} ${r + margin}h1v1h-1z`;
    return { path: d, count: n + 2 * margin };
  }, [text, margin, fitLevel]);
  return (
    <svg data-testid="qr" width={size} height={size} viewBox={`0 0 ${count} ${count}`} shapeRendering="crispEdges" className="rounded bg-white">
      <rect width={count} height={count} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}
