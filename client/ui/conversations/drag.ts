/** Where a dragged panel goes: the pointer minus the grab offset, kept inside the window. */
export function clampPanel(
  pointer: { x: number; y: number },
  offset: { x: number; y: number },
  windowSize: { width: number; height: number },
  panelSize: { width: number; height: number },
): { left: number; top: number } {
  const clamp = (v: number, max: number) => Math.min(Math.max(v, 0), Math.max(max, 0));
  return {
    left: clamp(pointer.x - offset.x, windowSize.width - panelSize.width),
    top: clamp(pointer.y - offset.y, windowSize.height - panelSize.height),
  };
}
