// In-page stand-ins for the browser's alert, confirm and prompt boxes: they speak the page's
// language, look like the rest of the app and never block the event loop. Each call queues one
// request and resolves when the user answers; the host component shows one request at a time.
import { create } from 'zustand';

export interface DialogAction {
  label: string;
  run: () => void;
}

interface Base {
  id: number;
  title?: string;
  message: string;
}
export type InPageRequest =
  | (Base & { kind: 'alert'; action?: DialogAction; resolve: () => void })
  | (Base & { kind: 'confirm'; confirmLabel?: string; danger?: boolean; resolve: (ok: boolean) => void })
  | (Base & { kind: 'prompt'; initial: string; multiline?: boolean; resolve: (answer: string | null) => void });

interface DialogQueue {
  queue: InPageRequest[];
  push(r: InPageRequest): void;
  /** Drops the request that was answered; the next one (if any) shows. */
  done(id: number): void;
}

export const useInPageDialogs = create<DialogQueue>((set) => ({
  queue: [],
  push: (r) => set((s) => ({ queue: [...s.queue, r] })),
  done: (id) => set((s) => ({ queue: s.queue.filter((r) => r.id !== id) })),
}));

let nextId = 1;

/** Tells the user something; `action` adds a button that leads to where it can be fixed. */
export function alertDialog(message: string, opts: { title?: string; action?: DialogAction } = {}): Promise<void> {
  return new Promise((resolve) =>
    useInPageDialogs.getState().push({ kind: 'alert', id: nextId++, message, ...opts, resolve }),
  );
}

/** Asks yes or no; resolves true only for an explicit confirmation (closing the box is a no). */
export function confirmDialog(
  message: string,
  opts: { title?: string; confirmLabel?: string; danger?: boolean } = {},
): Promise<boolean> {
  return new Promise((resolve) =>
    useInPageDialogs.getState().push({ kind: 'confirm', id: nextId++, message, ...opts, resolve }),
  );
}

/** Asks for a text; resolves null when the user cancels. */
export function promptDialog(
  message: string,
  initial = '',
  opts: { title?: string; multiline?: boolean } = {},
): Promise<string | null> {
  return new Promise((resolve) =>
    useInPageDialogs.getState().push({ kind: 'prompt', id: nextId++, message, initial, ...opts, resolve }),
  );
}
