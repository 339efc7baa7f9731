import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { REST_BASE } from './endpoints';
import {
  apiRequest,
  base64ToBytes,
  bytesToBase64,
  clearSession,
  ensureFreshSession,
  getAccessToken,
  hasSession,
  refreshSession,
  storeSession,
  tokenExpiry,
  uploadFile,
} from './session';
import { KEY_ACCESS, KEY_REFRESH, localStore } from './storage';
import { deferred, installFetch, json, tokenExpiringIn, type Call } from './testing/fetch';

const isRefresh = (c: Call) => c.url === REST_BASE + '/auth/refresh';

beforeEach(() => {
  clearSession();
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe('refreshSession single flight', () => {
  it('two 401s during one refresh cause one POST and both retry with the new token', async () => {
    storeSession('old-access', 'old-refresh');
    const gate = deferred<Response>();
    const { calls } = installFetch((c) => {
      if (isRefresh(c)) return gate.promise;
      return c.headers.authorization === 'Bearer new-access' ? json(200, { ok: c.url }) : json(401, {});
    });
    const a = apiRequest('/a');
    const b = apiRequest('/b');
    await vi.waitFor(() => expect(calls.filter(isRefresh)).toHaveLength(1));
    // Both have seen their 401 and are waiting on the one refresh.
    await vi.waitFor(() => expect(calls.filter((c) => !isRefresh(c))).toHaveLength(2));
    gate.resolve(json(200, { access_token: 'new-access', refresh_token: 'new-refresh' }));
    expect(await a).toEqual({ ok: REST_BASE + '/a' });
    expect(await b).toEqual({ ok: REST_BASE + '/b' });
    expect(calls.filter(isRefresh)).toHaveLength(1);
    expect(JSON.parse(String(calls.find(isRefresh)!.body))).toEqual({ refresh_token: 'old-refresh' });
    expect(calls.find(isRefresh)!.headers.authorization).toBeUndefined();
    expect(localStore.get(KEY_ACCESS)).toBe('new-access');
    expect(localStore.get(KEY_REFRESH)).toBe('new-refresh');

    // A 401 after the refresh settled starts a new one.
    storeSession('stale', 'new-refresh');
    installFetch((c) =>
      isRefresh(c)
        ? json(200, { access_token: 'newer-access', refresh_token: 'newer-refresh' })
        : c.headers.authorization === 'Bearer newer-access'
          ? json(200, {})
          : json(401, {}),
    );
    await apiRequest('/c');
    expect(getAccessToken()).toBe('newer-access');
  });

  it('a request still 401 after the refresh is not retried a second time', async () => {
    storeSession('a', 'r');
    const { calls } = installFetch((c) =>
      isRefresh(c) ? json(200, { access_token: 'b', refresh_token: 'r2' }) : json(401, { error: 'nope' }),
    );
    await expect(apiRequest('/x')).rejects.toThrow('nope');
    expect(calls.map((c) => c.url.replace(REST_BASE, ''))).toEqual(['/x', '/auth/refresh', '/x']);
  });

  it.each([
    ['refused with 401', () => json(401, { error: 'expired' }), false],
    ['refused with 500', () => new Response('boom', { status: 500 }), false],
    ['network failure', () => Promise.reject(new TypeError('Failed to fetch')), true],
    ['unreadable body', () => new Response('not json', { status: 200 }), true],
  ])('a refresh %s: result false, tokens kept = %s', async (_label, answer, kept) => {
    storeSession('acc', 'ref');
    installFetch(() => answer());
    expect(await refreshSession()).toBe(false);
    expect(localStore.get(KEY_ACCESS)).toBe(kept ? 'acc' : null);
    expect(localStore.get(KEY_REFRESH)).toBe(kept ? 'ref' : null);
    expect(hasSession()).toBe(kept);
  });

  it.each([
    ['a sign-out', () => clearSession(), null],
    ['a new sign-in', () => storeSession('fresh-access', 'fresh-refresh'), 'fresh-access'],
  ])('a refresh that settles after %s changes nothing', async (_l, change, access) => {
    for (const answer of [
      json(200, { access_token: 'late', refresh_token: 'late-r' }),
      json(401, { error: 'expired' }),
    ]) {
      storeSession('acc', 'ref');
      const gate = deferred<Response>();
      installFetch(() => gate.promise);
      const pending = refreshSession();
      change();
      gate.resolve(answer);
      expect(await pending).toBe(false);
      expect(getAccessToken()).toBe(access);
      expect(localStore.get(KEY_ACCESS)).toBe(access);
    }
  });

  it('without a refresh token resolves false without a request', async () => {
    const { calls } = installFetch(() => json(200, {}));
    expect(await refreshSession()).toBe(false);
    expect(calls).toHaveLength(0);
  });
});

describe('apiRequest', () => {
  it('an unauthenticated 401 is neither retried nor refreshed', async () => {
    storeSession('acc', 'ref');
    const { calls } = installFetch(() => json(401, { error: 'Invalid username or password' }));
    await expect(apiRequest('/auth/login', { method: 'POST', body: '{}' }, false)).rejects.toThrow(
      'Invalid username or password',
    );
    expect(calls).toHaveLength(1);
    expect(calls[0].headers.authorization).toBeUndefined();

    installFetch(() => new Response('', { status: 401 }));
    await expect(apiRequest('/auth/login', {}, false)).rejects.toThrow(/^HTTP 401$/);
  });

  it.each([
    ['JSON error field', json(403, { error: 'Missing permission' }), 'Missing permission'],
    ['empty error field', json(400, { error: '' }), 'HTTP 400'],
    ['non-JSON body', new Response('<html>', { status: 500 }), 'HTTP 500'],
    ['JSON without error', json(404, { detail: 'x' }), 'HTTP 404'],
  ])('failure text from %s', async (_label, res, text) => {
    installFetch(() => res);
    const err = await apiRequest('/x').catch((e: Error) => e);
    expect((err as Error).message).toBe(text);
  });

  it('204 yields no value; headers merge over the JSON content type', async () => {
    storeSession('tok', 'ref');
    const { calls } = installFetch(() => new Response(null, { status: 204 }));
    expect(await apiRequest('/x', { method: 'DELETE', headers: { 'x-extra': '1' } })).toBeUndefined();
    expect(calls[0]).toMatchObject({
      url: REST_BASE + '/x',
      method: 'DELETE',
      headers: { 'content-type': 'application/json', 'x-extra': '1', authorization: 'Bearer tok' },
    });
  });

  it('a network failure passes the platform error up', async () => {
    installFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    await expect(apiRequest('/x')).rejects.toThrow('Failed to fetch');
  });
});

describe('ensureFreshSession', () => {
  const now = 1_800_000_000_000;
  it.each([
    ['expires in 29 s', tokenExpiringIn(29, now), 1],
    ['expires in 31 s', tokenExpiringIn(31, now), 0],
    ['already expired', tokenExpiringIn(-60, now), 1],
    ['not a JWT', 'opaque-token', 0],
    ['payload not JSON', 'a.' + Buffer.from('nope').toString('base64url') + '.c', 0],
    ['exp not a number', 'a.' + Buffer.from('{"exp":"soon"}').toString('base64url') + '.c', 0],
  ])('token that %s: %i refresh', async (_label, token, refreshes) => {
    storeSession(token, 'ref');
    const { calls } = installFetch(() => json(200, { access_token: 'n', refresh_token: 'm' }));
    await ensureFreshSession(() => now);
    expect(calls.filter(isRefresh)).toHaveLength(refreshes);
  });

  it('without a token does nothing', async () => {
    const { calls } = installFetch(() => json(200, {}));
    await ensureFreshSession();
    expect(calls).toHaveLength(0);
  });

  it('reads base64url payloads with - and _', () => {
    // {"exp":1700000000,"n":"??>"} has characters that differ between base64 and base64url
    const payload = Buffer.from('{"exp":1700000000,"n":"??>"}').toString('base64url');
    expect(payload).toMatch(/[-_]/);
    expect(tokenExpiry(`x.${payload}.y`)).toBe(1700000000);
  });
});

describe('uploadFile', () => {
  const attachment = { url: '/uploads/a.png', name: 'a.png', content_type: 'image/png', size: 3 };
  it.each([
    [true, REST_BASE + '/uploads?image=1'],
    [false, REST_BASE + '/uploads'],
  ])('image=%s posts to %s with only the authorization header', async (image, url) => {
    storeSession('tok', 'ref');
    const { calls } = installFetch(() => json(201, attachment));
    const file = new File([new Uint8Array([1, 2, 3])], 'a.png', { type: 'image/png' });
    expect(await uploadFile(file, image)).toEqual(attachment);
    expect(calls[0].url).toBe(url);
    expect(calls[0].headers).toEqual({ authorization: 'Bearer tok' });
    const form = calls[0].body as FormData;
    expect((form.get('file') as File).name).toBe('a.png');
  });

  it('a 401 refreshes and resends once', async () => {
    storeSession('old', 'ref');
    const { calls } = installFetch((c) =>
      isRefresh(c)
        ? json(200, { access_token: 'new', refresh_token: 'ref2' })
        : c.headers.authorization === 'Bearer new'
          ? json(201, attachment)
          : json(401, {}),
    );
    expect(await uploadFile(new Blob(['x']))).toEqual(attachment);
    expect(calls.map((c) => c.url.replace(REST_BASE, ''))).toEqual(['/uploads', '/auth/refresh', '/uploads']);
  });

  it.each([
    [json(413, { error: 'File too large' }), 'File too large'],
    [new Response('nope', { status: 500 }), 'upload failed'],
  ])('failure text', async (res, text) => {
    installFetch(() => res);
    await expect(uploadFile(new Blob(['x']))).rejects.toThrow(text);
  });
});

describe('base64', () => {
  it.each([
    [[], ''],
    [[0], 'AA=='],
    [[255, 254], '//4='],
    [[0, 128, 255], 'AID/'],
  ])('%j <-> %s', (bytes, text) => {
    expect(bytesToBase64(new Uint8Array(bytes))).toBe(text);
    expect([...base64ToBytes(text)]).toEqual(bytes);
  });

  it('round-trips a large blob', () => {
    const big = new Uint8Array(70_000).map((_, i) => (i * 7) & 255);
    expect(Buffer.from(base64ToBytes(bytesToBase64(big))).equals(Buffer.from(big))).toBe(true);
  });
});
