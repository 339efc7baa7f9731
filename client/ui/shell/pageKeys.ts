// Push-to-talk inside a plain browser: the same keys as the desktop host's global hook, heard while
// the page has the focus.

const MODIFIERS: Record<string, 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'> = {
  ctrl: 'ctrlKey',
  control: 'ctrlKey',
  cmdorctrl: 'ctrlKey',
  commandorcontrol: 'ctrlKey',
  alt: 'altKey',
  option: 'altKey',
  shift: 'shiftKey',
  super: 'metaKey',
  meta: 'metaKey',
  cmd: 'metaKey',
  command: 'metaKey',
};

interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/**
 * Whether a key event is the accelerator ("F8", "Ctrl+Shift+K", "Space"). On a release only the
 * key itself counts: the modifiers may already be up.
 */
export function matchesAccelerator(e: KeyLike, accelerator: string, release = false): boolean {
  const parts = accelerator.split('+').map((p) => p.trim()).filter(Boolean);
  const key = parts.pop();
  if (!key) return false;
  const wanted = new Set(parts.map((p) => MODIFIERS[p.toLowerCase()]).filter(Boolean));
  if (!release) {
    for (const flag of ['ctrlKey', 'altKey', 'shiftKey', 'metaKey'] as const) {
      if (e[flag] !== wanted.has(flag)) return false;
    }
  }
  const k = key.toLowerCase();
  if (k === 'space') return e.key === ' ' || e.code === 'Space';
  if (e.key.toLowerCase() === k) return true;
  // Shift changes the printed key ("k" → "K", "1" → "!"); the physical key does not change.
  if (k.length === 1 && e.code) return e.code.toLowerCase() === (/[a-z]/.test(k) ? 'key' + k : 'digit' + k);
  return false;
}

function typingInto(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  return el.isContentEditable || el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT';
}

/**
 * Calls `onKey(true)` when the accelerator goes down and `onKey(false)` when it comes up; repeats
 * are dropped. A printable key typed into a text field is left to the field. Returns the remover.
 */
export function listenForHeldKey(accelerator: () => string, onKey: (pressed: boolean) => void): () => void {
  let held = false;
  const down = (e: KeyboardEvent) => {
    if (e.repeat || held || !matchesAccelerator(e, accelerator())) return;
    if (e.key.length === 1 && typingInto(e.target)) return;
    held = true;
    e.preventDefault();
    onKey(true);
  };
  const up = (e: KeyboardEvent) => {
    if (!held || !matchesAccelerator(e, accelerator(), true)) return;
    held = false;
    onKey(false);
  };
  // Leaving the page with the key held would leave the microphone open.
  const blur = () => {
    if (!held) return;
    held = false;
    onKey(false);
  };
  window.addEventListener('keydown', down);
  window.addEventListener('keyup', up);
  window.addEventListener('blur', blur);
  return () => {
    window.removeEventListener('keydown', down);
    window.removeEventListener('keyup', up);
    window.removeEventListener('blur', blur);
  };
}
