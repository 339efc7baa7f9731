// Where the one server lives. The origin is fixed when the bundle is built (VITE_SERVER_ORIGIN);
// everything else is derived from it, absolute, so the same bundle works under the desktop host's
// private origin and in a browser.

const DEFAULT_SERVER_ORIGIN = 'http://127.0.0.1:8080';

/** Host name of the desktop host's private origin (tarnholm://tarnholm.localhost). */
export const HOST_PRIVATE_HOSTNAME = 'tarnholm.localhost';

/** Global the desktop host defines in every page it shows. */
export const BRIDGE_MARKER = '__HOST_BRIDGE__';

function configuredOrigin(): string {
  // Written out in full so Vite (and Vitest) substitute the build-time value.
  const value: string | undefined = import.meta.env.VITE_SERVER_ORIGIN;
  const origin = value && value.trim() ? value.trim() : DEFAULT_SERVER_ORIGIN;
  return origin.replace(/\/+$/, '');
}

/**
 * The socket scheme follows the origin's: an https origin gives wss, the plain-http development
 * origin gives ws (a wss socket to a plain-http server could never connect).
 */
export function socketUrl(origin: string, path: string): string {
  const m = /^(https?):\/\/([^/]+)/i.exec(origin);
  if (!m) return origin + path;
  const scheme = m[1].toLowerCase() === 'https' ? 'wss' : 'ws';
  return `${scheme}://${m[2]}${path}`;
}

export const SERVER_ORIGIN = configuredOrigin();
export const REST_BASE = SERVER_ORIGIN + '/api';
export const GATEWAY_URL = socketUrl(SERVER_ORIGIN, '/gateway');
export const MEDIA_URL = socketUrl(SERVER_ORIGIN, '/livekit');

/** True when the page runs inside the desktop host. */
export function inDesktopHost(
  location: { hostname: string } | undefined = globalThis.location,
  global: object = globalThis,
): boolean {
  if (location && location.hostname === HOST_PRIVATE_HOSTNAME) return true;
  return (global as Record<string, unknown>)[BRIDGE_MARKER] != null;
}

/**
 * The origin written into shareable links (public origin + "/?invite=" + code): the page's own
 * origin for a web page, the server's scheme and host inside the desktop host.
 */
export function publicOrigin(
  restBase: string = REST_BASE,
  location: { hostname: string; origin: string } | undefined = globalThis.location,
  global: object = globalThis,
): string {
  const pageOrigin = location?.origin ?? '';
  if (!inDesktopHost(location, global) && /^https?:/.test(pageOrigin)) return pageOrigin;
  const m = /^(https?:\/\/[^/]*)/.exec(restBase);
  if (m) return m[1];
  return pageOrigin;
}

/** Name colour class per member rank (a role colour, when one applies, wins). */
export const RANK_NAME_CLASS: Record<'founder' | 'officer' | 'member', string> = {
  founder: 'text-gold',
  officer: 'text-cyber',
  member: 'text-ink',
};

export interface PresenceStyle {
  ringClass: string;
  dotClass: string;
  /** the dot colour: a palette variable name or a literal colour */
  dotColour: string;
}

/** Avatar ring and status dot per presence status. */
export const PRESENCE_STYLE: Record<'online' | 'idle' | 'dnd' | 'stream' | 'offline', PresenceStyle> = {
  online: { ringClass: 'ring-online', dotClass: 'bg-emerald', dotColour: 'emerald' },
  idle: { ringClass: 'ring-idle', dotClass: 'bg-[#f5b942]', dotColour: '#f5b942' },
  dnd: { ringClass: 'ring-dnd', dotClass: 'bg-danger', dotColour: 'danger' },
  stream: { ringClass: 'ring-stream', dotClass: 'bg-gold', dotColour: 'gold' },
  offline: { ringClass: 'ring-off', dotClass: 'bg-[#3a463f]', dotColour: '#3a463f' },
};
