// The signed-in session (access + refresh token), the one REST request wrapper and uploads.
import { REST_BASE } from './endpoints';
import { KEY_ACCESS, KEY_REFRESH, localStore } from './storage';
import type { Attachment } from './records';

let access: string | null = null;
let refresh: string | null = null;
let inflight: Promise<boolean> | null = null;
// Bumped whenever the pair is replaced or forgotten, so a refresh that was started for an earlier
// session (e.g. before a sign-out) can neither bring its tokens back nor sign out a newer session.
let generation = 0;

/** Reads the pair from the local store into memory (done once when the page loads). */
export function loadSessionFromStore(): void {
  access = localStore.get(KEY_ACCESS);
  refresh = localStore.get(KEY_REFRESH);
}
loadSessionFromStore();

export function storeSession(accessToken: string, refreshToken: string): void {
  generation++;
  access = accessToken;
  refresh = refreshToken;
  localStore.set(KEY_ACCESS, accessToken);
  localStore.set(KEY_REFRESH, refreshToken);
}

export function clearSession(): void {
  generation++;
  access = null;
  refresh = null;
  localStore.remove(KEY_ACCESS);
  localStore.remove(KEY_REFRESH);
}

export function hasSession(): boolean {
  return getAccessToken() !== null;
}

export function getAccessToken(): string | null {
  return access ?? localStore.get(KEY_ACCESS);
}

/** The refresh token held in memory (refreshes use only this one). */
export function getRefreshToken(): string | null {
  return refresh;
}

/** A failed REST call; `message` is the text screens show unchanged. */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export interface RequestOptions {
  method?: string;
  headers?: Record<string, string>;
  /** already serialised JSON text */
  body?: string;
}

/**
 * Exchanges the refresh token for a new pair. Only one exchange is ever outstanding: callers that
 * arrive meanwhile share its result.
 */
export function refreshSession(): Promise<boolean> {
  if (!refresh) return Promise.resolve(false);
  if (inflight) return inflight;
  const token = refresh;
  const startedAt = generation;
  const run = (async (): Promise<boolean> => {
    let res: Response;
    try {
      res = await fetch(REST_BASE + '/auth/refresh', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ refresh_token: token }),
      });
    } catch {
      return false;
    }
    if (generation !== startedAt) return false;
    if (!res.ok) {
      clearSession();
      return false;
    }
    let body: unknown;
    try {
      body = await res.json();
    } catch {
      return false;
    }
    const pair = body as { access_token?: unknown; refresh_token?: unknown } | null;
    if (!pair || typeof pair.access_token !== 'string' || typeof pair.refresh_token !== 'string') {
      return false;
    }
    if (generation !== startedAt) return false;
    storeSession(pair.access_token, pair.refresh_token);
    return true;
  })();
  inflight = run;
  run.finally(() => {
    if (inflight === run) inflight = null;
  });
  return run;
}

/** The `exp` claim of a JWT in seconds, or null when the token is not a readable JWT. */
export function tokenExpiry(token: string): number | null {
  const part = token.split('.')[1];
  if (!part) return null;
  try {
    let b64 = part.replace(/-/g, '+').replace(/_/g, '/');
    while (b64.length % 4) b64 += '=';
    const bytes = base64ToBytes(b64);
    const claims = JSON.parse(new TextDecoder().decode(bytes)) as { exp?: unknown };
    return typeof claims?.exp === 'number' ? claims.exp : null;
  } catch {
    return null;
  }
}

/** Refreshes when the access token expires within 30 seconds. */
export async function ensureFreshSession(now: () => number = Date.now): Promise<void> {
  const token = getAccessToken();
  if (!token) return;
  const exp = tokenExpiry(token);
  if (exp === null) return;
  if (exp * 1000 < now() + 30000) await refreshSession();
}

async function errorText(res: Response, fallback: string): Promise<string> {
  try {
    const body = (await res.json()) as { error?: unknown } | null;
    if (body && typeof body.error === 'string' && body.error !== '') return body.error;
  } catch {
    // not JSON
  }
  return fallback;
}

/**
 * One HTTP request to REST_BASE + path. Resolves to the parsed JSON body (undefined for 204);
 * rejects with an ApiError whose message is the server's `error` or "HTTP <status>". A 401 on an
 * authenticated call is retried once after a successful refresh.
 */
export async function apiRequest<T = unknown>(
  path: string,
  options: RequestOptions = {},
  authenticated = true,
): Promise<T> {
  const res = await apiResponse(path, options, authenticated);
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

/** The same request as `apiRequest`, answered with the body as it came (a download). */
export async function apiDownload(path: string): Promise<Blob> {
  return (await apiResponse(path, {}, true)).blob();
}

async function apiResponse(path: string, options: RequestOptions, authenticated: boolean): Promise<Response> {
  const headers: Record<string, string> = { 'content-type': 'application/json', ...options.headers };
  const token = authenticated ? getAccessToken() : null;
  if (token) headers.authorization = 'Bearer ' + token;
  const send = () =>
    fetch(REST_BASE + path, { method: options.method ?? 'GET', headers, body: options.body });
  let res = await send();
  if (res.status === 401 && authenticated && refresh && (await refreshSession())) {
    headers.authorization = 'Bearer ' + getAccessToken();
    res = await send();
  }
  if (!res.ok) throw new ApiError(await errorText(res, 'HTTP ' + res.status), res.status);
  return res;
}

/** Sends one file as multipart field "file"; `image` marks a picture from the image picker. */
export async function uploadFile(file: Blob, image = false): Promise<Attachment> {
  const send = () => {
    const form = new FormData();
    const name = (file as { name?: unknown }).name;
    if (typeof name === 'string') form.append('file', file, name);
    else form.append('file', file);
    const headers: Record<string, string> = {};
    const token = getAccessToken();
    if (token) headers.authorization = 'Bearer ' + token;
    return fetch(REST_BASE + '/uploads' + (image ? '?image=1' : ''), {
      method: 'POST',
      headers,
      body: form,
    });
  };
  let res = await send();
  if (res.status === 401 && (await refreshSession())) res = await send();
  if (!res.ok) throw new ApiError(await errorText(res, 'upload failed'), res.status);
  return (await res.json()) as Attachment;
}

/** Standard base64 with padding; each byte is one character 0..255. */
export function bytesToBase64(bytes: Uint8Array): string {
  let text = '';
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) {
    text += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  }
  return btoa(text);
}

/** The inverse of bytesToBase64; throws on text that is not base64. */
export function base64ToBytes(b64: string): Uint8Array {
  const text = atob(b64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}
