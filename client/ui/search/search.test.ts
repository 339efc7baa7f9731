import { describe, expect, it } from 'vitest';
import { markFirst, mergeHits } from './SearchDialog';

describe('the search hit highlight', () => {
  const cases: [string, string, string, [string, string, string]][] = [
    ['the first occurrence only, in its own case', 'Dragon raid: the dragon sleeps', 'DRAGON', ['', 'Dragon', ' raid: the dragon sleeps']],
    ['in the middle', 'slay the wyvern now', 'wyv', ['slay the ', 'wyv', 'ern now']],
    ['no occurrence (a match of another word form)', 'raiding party', 'raids', ['raiding party', '', '']],
    ['without its accent', 'beneath Élan ridge', 'elan', ['beneath ', 'Élan', ' ridge']],
    ['an accent the text lacks', 'cafe noir', 'CAFÉ', ['', 'cafe', ' noir']],
    ['ß typed as ss, the whole letter marked', 'die Straße hier', 'strasse', ['die ', 'Straße', ' hier']],
    ['half of the ß still marks it', 'Maß', 'mas', ['', 'Maß', '']],
    ['a decomposed accent stays with its letter', 'ce\u0301dille', 'ce', ['', 'ce\u0301', 'dille']],
    ['Cyrillic ё as е', 'Новая Ёлка', 'елка', ['Новая ', 'Ёлка', '']],
    ['Chinese', '我们明天搜索消息', '搜索', ['我们明天', '搜索', '消息']],
    ['beyond the Basic Multilingual Plane', '🐉 Dragon', 'dragon', ['🐉 ', 'Dragon', '']],
    ['an empty query marks nothing', 'abc', '  ', ['abc', '', '']],
  ];
  it.each(cases)('%s', (_, body, q, [before, match, after]) => expect(markFirst(body, q)).toEqual({ before, match, after }));
});

describe('the server’s hits and this device’s in one list', () => {
  const server = (id: string, at: string) => ({ id, channel_id: 'plain', channel_name: 'general', author_name: 'Ana', body: 'b' + id, created_at: at });
  const device = (id: string, at: string) => ({
    id,
    channelId: 'vault',
    serverId: 's',
    authorId: 'u',
    authorName: 'Bo',
    createdAt: at,
    ct: 'c',
    body: 'd' + id,
    channelName: 'vault',
  });
  const cases: [string, ReturnType<typeof server>[], ReturnType<typeof device>[], string[]][] = [
    ['newest first across both', [server('3', '2026-01-03T00:00:00Z'), server('1', '2026-01-01T00:00:00Z')], [device('2', '2026-01-02T00:00:00Z')], ['s3', 'd2', 's1']],
    ['only the server’s, in its order', [server('2', '2026-01-02T00:00:00Z'), server('1', '2026-01-01T00:00:00Z')], [], ['s2', 's1']],
    ['only this device’s', [], [device('9', '2026-01-01T00:00:00Z')], ['d9']],
    ['same time: the server’s first', [server('1', '2026-01-01T00:00:00Z')], [device('1', '2026-01-01T00:00:00Z')], ['s1', 'd1']],
    ['an unreadable time sorts last', [server('1', 'not a time')], [device('2', '2026-01-01T00:00:00Z')], ['d2', 's1']],
  ];
  it.each(cases)('%s', (_, s, d, want) =>
    expect(mergeHits(s, d).map((h) => (h.local ? 'd' : 's') + h.id)).toEqual(want),
  );
  it('a hit of this device carries its channel, author, text and time', () =>
    expect(mergeHits([], [device('7', '2026-01-01T00:00:00Z')])[0]).toEqual({
      id: '7',
      channel_id: 'vault',
      channel_name: 'vault',
      author_name: 'Bo',
      body: 'd7',
      created_at: '2026-01-01T00:00:00Z',
      local: true,
    }),
  );
});
