import { describe, expect, it } from 'vitest';
import { markFirst } from './SearchDialog';

describe('the search hit highlight', () => {
  const cases: [string, string, string, [string, string, string]][] = [
    ['the first occurrence only, in its own case', 'Dragon raid: the dragon sleeps', 'DRAGON', ['', 'Dragon', ' raid: the dragon sleeps']],
    ['in the middle', 'slay the wyvern now', 'wyv', ['slay the ', 'wyv', 'ern now']],
    ['no occurrence (a match of another word form)', 'raiding party', 'raids', ['raiding party', '', '']],
  ];
  it.each(cases)('%s', (_, body, q, [before, match, after]) => expect(markFirst(body, q)).toEqual({ before, match, after }));
});
