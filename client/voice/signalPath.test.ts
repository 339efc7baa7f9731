import { beforeEach, describe, expect, it } from 'vitest';
import { forgetSignalPaths, offersSingleConnection } from './signalPath';

beforeEach(() => forgetSignalPaths());

describe('offersSingleConnection', () => {
  it.each([
    // what our server says of its media server, whether the single-connection path is used
    ['the media server lacks the path', false, true, false],
    ['the media server has it', true, true, true],
    ['unknown (left to the library)', null, true, true],
    ['our server cannot be asked (left to the library)', null, false, true],
  ])('%s', async (_label, single, reachable, want) => {
    const asker = async () => {
      if (!reachable) throw new TypeError('Failed to fetch');
      return single;
    };
    expect(await offersSingleConnection('ws://m', asker)).toBe(want);
  });

  it('asks once per media server, but asks again after an unknown answer', async () => {
    let asked = 0;
    let answer: boolean | null = null;
    const asker = async () => {
      asked += 1;
      return answer;
    };
    expect(await offersSingleConnection('ws://a', asker)).toBe(true);
    answer = false;
    expect(await offersSingleConnection('ws://a', asker)).toBe(false);
    expect(await offersSingleConnection('ws://a', asker)).toBe(false);
    expect(await offersSingleConnection('ws://b', asker)).toBe(false);
    expect(asked).toBe(3);
  });
});
