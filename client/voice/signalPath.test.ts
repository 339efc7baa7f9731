import { beforeEach, describe, expect, it } from 'vitest';
import { checkUrl, forgetSignalPaths, offersSingleConnection } from './signalPath';

beforeEach(() => forgetSignalPaths());

describe('checkUrl', () => {
  it.each([
    ['ws://127.0.0.1:7880', 'http://127.0.0.1:7880/rtc/v1/validate'],
    ['wss://chat.example/livekit', 'https://chat.example/livekit/rtc/v1/validate'],
    ['wss://chat.example/livekit/', 'https://chat.example/livekit/rtc/v1/validate'],
    ['https://media.example', 'https://media.example/rtc/v1/validate'],
  ])('%s is checked at %s', (url, want) => {
    expect(checkUrl(url)).toBe(want);
  });
});

describe('offersSingleConnection', () => {
  it.each([
    // what the check address answers, whether the single-connection path is used
    ['404 (a server without the path)', 404, true, false],
    ['401 (the path exists, no token given)', 401, true, true],
    ['200', 200, true, true],
    ['500 (left to the library)', 500, true, true],
    ['no answer at all (left to the library)', 0, false, true],
  ])('%s', async (_label, status, reachable, want) => {
    const fetcher = async () => {
      if (!reachable) throw new TypeError('Failed to fetch');
      return new Response('', { status });
    };
    expect(await offersSingleConnection('ws://m', fetcher)).toBe(want);
  });

  it('asks a server once, but asks again after it could not be reached', async () => {
    const asked: string[] = [];
    let up = false;
    const fetcher = async (url: string) => {
      asked.push(url);
      if (!up) throw new TypeError('Failed to fetch');
      return new Response('not found', { status: 404 });
    };
    expect(await offersSingleConnection('ws://a', fetcher)).toBe(true);
    up = true;
    expect(await offersSingleConnection('ws://a', fetcher)).toBe(false);
    expect(await offersSingleConnection('ws://a', fetcher)).toBe(false);
    expect(await offersSingleConnection('ws://b', fetcher)).toBe(false);
    expect(asked).toEqual([
      'http://a/rtc/v1/validate',
      'http://a/rtc/v1/validate',
      'http://b/rtc/v1/validate',
    ]);
  });
});
