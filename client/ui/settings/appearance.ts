// Colour themes and chat appearance: the tables, the start values the settings read from the local
// store, and how a choice reaches the page. `applyStoredAppearance` also runs as the inline script
// in the head of every page (see the page-shell plugin of the Vite config), so it may use nothing
// outside its own body: it is serialised with Function.prototype.toString.

export interface Theme {
  id: string;
  /** catalogue key of the theme's name */
  name: string;
  background: string;
  accent: string;
  text: string;
}

export const THEMES: readonly Theme[] = [
  { id: 'baseline', name: 'theme.baseline', background: '#05080a', accent: '#00ff9f', text: '#e6efe9' },
  { id: 'contrast', name: 'theme.contrast', background: '#050505', accent: '#ffff00', text: '#f5f5f5' },
  { id: 'halloween', name: 'theme.halloween', background: '#140d08', accent: '#ff7518', text: '#f0e0d2' },
  { id: 'synthwave', name: 'theme.synthwave', background: '#0b0816', accent: '#e91e63', text: '#ebe1ff' },
  { id: 'volcanic', name: 'theme.volcanic', background: '#120a08', accent: '#ff4500', text: '#f0e6e2' },
  { id: 'abyss', name: 'theme.abyss', background: '#04141f', accent: '#76ff03', text: '#e0f2ff' },
  { id: 'steampunk', name: 'theme.steampunk', background: '#140f0a', accent: '#b87333', text: '#f0e3d0' },
  { id: 'cosmic', name: 'theme.cosmic', background: '#080816', accent: '#7c4dff', text: '#eef0ff' },
  { id: 'joker', name: 'theme.joker', background: '#120d1a', accent: '#a3ff00', text: '#f0ebff' },
  { id: 'sangmar', name: 'theme.sangmar', background: '#0b0a0c', accent: '#ffcc00', text: '#eee2f0' },
  { id: 'retro', name: 'theme.retro', background: '#0c0f0a', accent: '#1f8a1f', text: '#e2ecdc' },
  { id: 'daylight', name: 'theme.daylight', background: '#0a131a', accent: '#1f9d6b', text: '#e2f0eb' },
  { id: 'parchment', name: 'theme.parchment', background: '#100d0a', accent: '#a05a1e', text: '#eee4d2' },
  { id: 'unicorn', name: 'theme.unicorn', background: '#140a11', accent: '#ff1493', text: '#ffebf8' },
];
export const BASELINE_THEME = 'baseline';

export const CHAT_FONTS = [
  { key: 'sans', label: 'settings.fontDefault', stack: "Inter, 'Tarnholm Emoji', system-ui, sans-serif" },
  { key: 'system', label: 'settings.fontSystem', stack: "system-ui, -apple-system, 'Segoe UI', Roboto, 'Tarnholm Emoji', sans-serif" },
  { key: 'serif', label: 'settings.fontSerif', stack: "Georgia, Cambria, 'Times New Roman', 'Tarnholm Emoji', serif" },
  { key: 'mono', label: 'settings.fontMono', stack: "ui-monospace, SFMono-Regular, Consolas, 'Tarnholm Emoji', monospace" },
  { key: 'rajdhani', label: 'Rajdhani', stack: "Rajdhani, 'Tarnholm Emoji', sans-serif" },
] as const;
export type ChatFont = (typeof CHAT_FONTS)[number]['key'];

export const FONT_STACKS: Record<string, string> = Object.fromEntries(CHAT_FONTS.map((f) => [f.key, f.stack]));

export const CHAT_SIZE = { min: 12, max: 22, fallback: 15 } as const;
export const CHAT_DIM = { min: 0, max: 100, fallback: 50 } as const;

export const KEYS = {
  theme: 'tmh_theme',
  font: 'tmh_chat_font',
  size: 'tmh_chat_size',
  dim: 'tmh_chat_dim',
} as const;

interface Store {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

// ---- start values of the settings

export function themeStart(store: Pick<Store, 'get'>): string {
  return store.get(KEYS.theme) || BASELINE_THEME;
}
/** The stored size, or 15 when absent, zero or not a number. */
export function chatSizeStart(store: Pick<Store, 'get'>): number {
  const n = Number(store.get(KEYS.size));
  return Number.isFinite(n) && n !== 0 ? n : CHAT_SIZE.fallback;
}
export function chatFontStart(store: Pick<Store, 'get'>): string {
  return store.get(KEYS.font) || 'sans';
}
/** The stored dimming as a number ("0" stays 0), or 50 when absent or unreadable. */
export function chatDimStart(store: Pick<Store, 'get'>): number {
  const raw = store.get(KEYS.dim);
  const n = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(n) ? n : CHAT_DIM.fallback;
}

// ---- choices: apply to the page and remember

export function chooseTheme(store: Store, root: HTMLElement, id: string): void {
  if (id === BASELINE_THEME) {
    root.removeAttribute('data-theme');
    store.remove(KEYS.theme);
  } else {
    root.setAttribute('data-theme', id);
    store.set(KEYS.theme, id);
  }
}
export function chooseChatSize(store: Store, root: HTMLElement, px: number): void {
  root.style.setProperty('--chat-font-size', px + 'px');
  store.set(KEYS.size, String(px));
}
/** A key outside the table falls back to the first row's stack. */
export function chooseChatFont(store: Store, root: HTMLElement, key: string): void {
  root.style.setProperty('--chat-font-family', FONT_STACKS[key] ?? CHAT_FONTS[0].stack);
  store.set(KEYS.font, key);
}
export function chooseChatDim(store: Store, root: HTMLElement, percent: number): void {
  root.style.setProperty('--chat-dim', String(percent / 100));
  store.set(KEYS.dim, String(percent));
}

// ---- before the first paint

/**
 * Applies the stored theme and chat appearance to the root element; each step is skipped on any
 * error. Self-contained on purpose: it also runs serialised as the inline head script.
 */
export function applyStoredAppearance(storage: Pick<Storage, 'getItem'>, root: HTMLElement, stacks: Record<string, string>): void {
  try {
    const theme = storage.getItem('tmh_theme');
    if (theme) root.setAttribute('data-theme', theme);
  } catch (e) {
    /* skipped */
  }
  try {
    const size = storage.getItem('tmh_chat_size');
    if (size !== null) root.style.setProperty('--chat-font-size', size + 'px');
  } catch (e) {
    /* skipped */
  }
  try {
    const dim = storage.getItem('tmh_chat_dim');
    if (dim !== null) root.style.setProperty('--chat-dim', String(Number(dim) / 100));
  } catch (e) {
    /* skipped */
  }
  try {
    const font = storage.getItem('tmh_chat_font');
    if (font !== null && Object.prototype.hasOwnProperty.call(stacks, font)) root.style.setProperty('--chat-font-family', stacks[font]);
  } catch (e) {
    /* skipped */
  }
}

/** The script text that applies the stored appearance before the page paints (in the pages' head script). */
export function appearanceScript(): string {
  return `(${applyStoredAppearance.toString()})(window.localStorage, document.documentElement, ${JSON.stringify(FONT_STACKS)});`;
}
