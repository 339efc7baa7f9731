// A small stand-in for the GIF search service (an outside service): the two endpoints the picker
// calls, answering with pictures it serves itself, and a log of what was asked.
import { createServer } from 'node:http';

// A 1x1 transparent GIF.
const PIXEL = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');

export async function startGifService() {
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const cors = { 'access-control-allow-origin': '*' };
    if (url.pathname.startsWith('/media/')) {
      res.writeHead(200, { ...cors, 'content-type': 'image/gif' });
      res.end(PIXEL);
      return;
    }
    if (url.pathname === '/v1/gifs/search' || url.pathname === '/v1/gifs/trending') {
      requests.push({ path: url.pathname, params: Object.fromEntries(url.searchParams) });
      const tag = (url.searchParams.get('q') ?? 'trending').replace(/[^a-z0-9]/gi, '') || 'x';
      const item = (n) => ({
        id: `${tag}-${n}`,
        images: {
          fixed_height_small: { url: `${origin}/media/${tag}-${n}-small.gif` },
          fixed_height: { url: `${origin}/media/${tag}-${n}.gif` },
          original: { url: `${origin}/media/${tag}-${n}-orig.gif` },
        },
      });
      res.writeHead(200, { ...cors, 'content-type': 'application/json' });
      res.end(JSON.stringify({ data: [item(1), item(2), { id: 'broken', images: {} }] }));
      return;
    }
    res.writeHead(404, cors);
    res.end();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, requests, stop: () => new Promise((ok) => server.close(ok)) };
}
