import { describe, expect, it } from 'vitest';
import { GATEWAY_URL, MEDIA_URL, REST_BASE, publicOrigin, socketUrl } from './endpoints';

describe('endpoints', () => {
  it('derive from the development origin', () => {
    expect(REST_BASE).toBe('http://127.0.0.1:8080/api');
    expect(GATEWAY_URL).toBe('ws://127.0.0.1:8080/gateway');
    expect(MEDIA_URL).toBe('ws://127.0.0.1:8080/livekit');
  });

  it.each([
    ['https://chat.example.org', '/gateway', 'wss://chat.example.org/gateway'],
    ['http://127.0.0.1:8080', '/livekit', 'ws://127.0.0.1:8080/livekit'],
    ['HTTPS://Chat.Example.org:8443', '/gateway', 'wss://Chat.Example.org:8443/gateway'],
  ])('socketUrl(%s, %s) = %s', (origin, path, url) => {
    expect(socketUrl(origin, path)).toBe(url);
  });
});

describe('publicOrigin', () => {
  const hostPage = { hostname: 'tarnholm.localhost', origin: 'tarnholm://tarnholm.localhost' };
  it.each([
    ['desktop host', 'https://chat.example.org/api', hostPage, {}, 'https://chat.example.org'],
    ['bridge marker on a web origin', 'http://127.0.0.1:8080/api', { hostname: 'x.test', origin: 'https://x.test' }, { __HOST_BRIDGE__: {} }, 'http://127.0.0.1:8080'],
    ['https site', 'http://127.0.0.1:8080/api', { hostname: 'chat.example.org', origin: 'https://chat.example.org' }, {}, 'https://chat.example.org'],
    ['dev site', 'http://127.0.0.1:8080/api', { hostname: '127.0.0.1', origin: 'http://127.0.0.1:5173' }, {}, 'http://127.0.0.1:5173'],
    ['file page falls back to the server', 'http://127.0.0.1:8080/api', { hostname: '', origin: 'null' }, {}, 'http://127.0.0.1:8080'],
    ['REST_BASE without http(s)', '/api', hostPage, {}, 'tarnholm://tarnholm.localhost'],
  ])('%s', (_label, restBase, location, global, expected) => {
    expect(publicOrigin(restBase, location, global)).toBe(expected);
  });
});
