// The offline shell's service worker. The build prepends `self.SHELL = { version, files }`: the
// bundle's version and the files its pages need, so that an update swaps the whole shell at once.
/* global self, caches, fetch, Response, URL */
const CACHE = 'tarnholm-v1';
const EXCLUDED = ['/api', '/uploads', '/gateway', '/livekit'];
const STATIC_ENDINGS = ['.png', '.svg', '.ico', '.webmanifest', '.woff', '.woff2', '.wasm', '.css', '.js', '.json'];

const excluded = (path) => EXCLUDED.some((p) => path === p || path.startsWith(p + '/'));
const isStatic = (path) => path.startsWith('/static/') || STATIC_ENDINGS.some((e) => path.endsWith(e));
const shell = () => (self.SHELL && Array.isArray(self.SHELL.files) ? self.SHELL.files : []);

self.addEventListener('install', (event) => {
  self.skipWaiting();
  event.waitUntil(
    (async () => {
      // Fetch the new shell in full before touching the cache: a failed download keeps the old
      // shell whole, a complete one replaces it whole, so a page never mixes two versions.
      const fresh = await Promise.all(
        shell().map(async (path) => {
          const res = await fetch(path, { cache: 'reload' });
          if (!res.ok) throw new Error(`shell file ${path}: HTTP ${res.status}`);
          return [path, res];
        }),
      );
      const cache = await caches.open(CACHE);
      for (const req of await cache.keys()) await cache.delete(req);
      for (const [path, res] of fresh) await cache.put(path, res);
    })(),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    (async () => {
      for (const name of await caches.keys()) if (name !== CACHE) await caches.delete(name);
      await self.clients.claim();
    })(),
  );
});

async function cacheFirst(request) {
  const cache = await caches.open(CACHE);
  const hit = await cache.match(request);
  if (hit) return hit;
  const res = await fetch(request);
  if (res.status >= 200 && res.status < 300) await cache.put(request, res.clone());
  return res;
}

async function networkFirst(request) {
  const cache = await caches.open(CACHE);
  try {
    const res = await fetch(request);
    if (res.status >= 200 && res.status < 300) await cache.put(request, res.clone());
    return res;
  } catch (e) {
    return (
      (await cache.match(request)) ||
      (await cache.match('/index.html')) ||
      (await cache.match('/')) ||
      Response.error()
    );
  }
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (excluded(url.pathname)) return;
  event.respondWith(isStatic(url.pathname) ? cacheFirst(request) : networkFirst(request));
});
