import { afterEach, describe, expect, it } from 'vitest';
import {
  GatewayClient,
  installGatewayHandlers,
  LOCKED_PLACEHOLDER,
  useChannelStore,
  useMessageStore,
  useServerStore,
  type ChannelGroup,
  type MessageEntry,
  type Server,
} from '../core';
import { attachLocalSearch, forgetLocalSearch, searchOnDevice } from './localSearch';
import { LocalSearchIndex, MemoryRecordStore, foldText, tokenize, type IndexedMessage } from './searchIndex';

const ALL = new Set(['c1', 'c2']);

function rec(id: string, extra: Partial<IndexedMessage> = {}): IndexedMessage {
  return {
    id,
    channelId: 'c1',
    serverId: 's1',
    authorId: 'u1',
    authorName: 'Ana',
    createdAt: new Date(Date.UTC(2026, 0, 1, 0, 0, Number(id))).toISOString(),
    ct: 'ct' + id,
    ...extra,
  };
}

async function indexOf(texts: Record<string, string>, store = new MemoryRecordStore()) {
  const index = await LocalSearchIndex.open(store, () => undefined);
  for (const [id, text] of Object.entries(texts)) index.upsert(rec(id), text);
  return index;
}

const ids = (index: LocalSearchIndex, q: string, channels: ReadonlySet<string> = ALL) =>
  index.search(q, { channels }).map((h) => h.id);

describe('folding and words', () => {
  const cases: [string, string, string[]][] = [
    ['case', 'Dragon RAID', ['dragon', 'raid']],
    ['accents of the Latin languages', 'Ça déjà São Paulo Ärger Straße', ['ca', 'deja', 'sao', 'paulo', 'arger', 'strasse']],
    ['Cyrillic: ё as е, case', 'Ёжик В ТУМАНЕ', ['ежик', 'в', 'тумане']],
    ['full-width Latin and digits', 'Ｔｅａ ２４', ['tea', '24']],
    ['punctuation and emoji split words', "x&y, don't — ok!🐉", ['x', 'y', 'don', 't', 'ok']],
    ['Chinese: each character a word', '搜索消息', ['搜', '索', '消', '息']],
    ['Chinese beside Latin', 'MLS加密abc', ['mls', '加', '密', 'abc']],
    ['Korean keeps its syllables and particles', '서버에서 검색', ['서버에서', '검색']],
    ['nothing to find', '🔒 … !!!', []],
  ];
  it.each(cases)('%s', (_, text, words) => expect(tokenize(text)).toEqual(words));
  it('folds alike what the user would call the same', () => expect(foldText('ÉLAN')).toBe(foldText('elan')));
});

describe('matching', () => {
  const texts = {
    '1': 'The dragon sleeps under the keep',
    '2': 'Raid on the Wyvern nest at dawn',
    '3': 'Café meeting: x&y plan',
    '4': '我们明天搜索消息',
    '5': '서버에서 검색합니다',
    '6': 'Ёлка во дворе',
    '7': 'dragonfly season',
  };
  const cases: [string, string, string[]][] = [
    ['a whole word', 'keep', ['1']],
    ['a word start matches, newest first', 'drag', ['7', '1']],
    ['the middle of a word does not', 'agon', []],
    ['any case', 'WYVERN', ['2']],
    ['without the accent', 'cafe', ['3']],
    ['with an accent the text lacks', 'wývern', ['2']],
    ['every word must be found, in any order', 'dawn raid', ['2']],
    ['one word missing: no match', 'dragon wyvern', []],
    ['a word of several parts in a row', 'x&y', ['3']],
    ['its parts apart do not count as the row', 'y&x', []],
    ['Chinese characters in order', '搜索', ['4']],
    ['Chinese characters out of order', '索搜', []],
    ['Korean word start (particle attached)', '서버', ['5']],
    ['Russian ё typed as е', 'елка', ['6']],
    ['one letter still matches word starts', 'd', ['7', '2', '1']],
    ['nothing searchable in the query', '!!! 🐉', []],
    ['query syntax is plain text', 'dragon* "keep"', ['1']],
    ['an operator is just another word to find', 'dragon OR keep', []],
  ];
  it.each(cases)('%s', async (_, q, want) => expect(ids(await indexOf(texts), q)).toEqual(want));

  it('answers with the text, the author and the time', async () => {
    const [hit] = (await indexOf(texts)).search('keep', { channels: ALL });
    expect(hit).toMatchObject({ id: '1', body: texts['1'], authorName: 'Ana', channelId: 'c1', ct: 'ct1' });
  });

  it('keeps to the channels asked for and to the limit', async () => {
    const index = await indexOf({});
    for (let i = 1; i <= 5; i++) index.upsert(rec(String(i), { channelId: i % 2 ? 'c1' : 'c2' }), 'loot ' + i);
    expect(ids(index, 'loot', new Set(['c2']))).toEqual(['4', '2']);
    expect(ids(index, 'loot', new Set())).toEqual([]);
    expect(index.search('loot', { channels: ALL, limit: 2 }).map((h) => h.id)).toEqual(['5', '4']);
  });
});

describe('changes', () => {
  it('an edit replaces the text: the old words stop matching', async () => {
    const index = await indexOf({ '1': 'meet at the bridge' });
    index.upsert(rec('1', { ct: 'ct1b' }), 'meet at the tower');
    expect(ids(index, 'bridge')).toEqual([]);
    expect(ids(index, 'tower')).toEqual(['1']);
    expect(index.size).toBe(1);
  });

  it('a deletion removes the message, stored record included', async () => {
    const store = new MemoryRecordStore();
    const index = await indexOf({ '1': 'secret plan', '2': 'secret map' }, store);
    index.remove('1');
    index.remove('nope');
    expect(ids(index, 'secret')).toEqual(['2']);
    await index.settled();
    expect([...store.records.keys()]).toEqual(['2']);
  });

  it('losing a channel or a server drops its messages', async () => {
    const index = await indexOf({});
    index.upsert(rec('1', { channelId: 'c1' }), 'gold');
    index.upsert(rec('2', { channelId: 'c2' }), 'gold');
    index.upsert(rec('3', { channelId: 'c9', serverId: 's2' }), 'gold');
    const every = new Set(['c1', 'c2', 'c9']);
    index.keepChannels('s1', new Set(['c2']));
    expect(ids(index, 'gold', every)).toEqual(['3', '2']);
    index.keepServers(new Set(['s1']));
    expect(ids(index, 'gold', every)).toEqual(['2']);
  });

  it('is rebuilt from its stored records and the cached texts; records without a text are left out', async () => {
    const store = new MemoryRecordStore();
    const first = await indexOf({ '1': 'ancient runes', '2': 'ancient maps' }, store);
    await first.settled();
    const cache = new Map([['ct1', 'ancient runes']]);
    const again = await LocalSearchIndex.open(store, (ct) => cache.get(ct));
    expect(ids(again, 'ancient')).toEqual(['1']);
  });

  it('clearing forgets everything, stored records included', async () => {
    const store = new MemoryRecordStore();
    const index = await indexOf({ '1': 'a b c' }, store);
    index.clear();
    await index.settled();
    expect(index.size).toBe(0);
    expect(store.records.size).toBe(0);
  });

  it('takes ten thousand messages and still answers (figures: bench/e2ee/search.mjs)', async () => {
    const index = await indexOf({});
    for (let i = 0; i < 10_000; i++) index.upsert(rec(String(i), { channelId: i % 2 ? 'c1' : 'c2' }), `message ${i} about raid number r${i % 97}`);
    expect(index.size).toBe(10_000);
    expect(index.search('r42 raid', { channels: ALL, limit: 500 })).toHaveLength(103);
    expect(ids(index, 'message 9999')[0]).toBe('9999');
  });

  it('a hostile text costs only its own words', async () => {
    const index = await indexOf({ '1': 'a'.repeat(100_000), '2': Array.from({ length: 4000 }, (_, i) => 'w' + i).join(' ') });
    expect(ids(index, 'aaa')).toEqual(['1']);
    expect(ids(index, 'w3999')).toEqual(['2']);
    expect(ids(index, 'w'.repeat(5000))).toEqual([]);
  });
});

// ---- on the page: fed by the message list, kept to what the user can read now

const server = (id: string): Server => ({ id, name: id, owner_id: 'u1' }) as Server;
const groups = (...channels: [string, boolean][]): ChannelGroup[] => [
  {
    id: '_uncat',
    label: 'Channels',
    position: -1,
    roleIds: [],
    channels: channels.map(([id, e2ee], position) => ({ id, name: '#' + id, kind: 'text', e2ee, position, categoryId: null, roleIds: [] })),
  },
];
const entry = (id: string, body: string, ciphertext: string | null = 'ct' + id): MessageEntry => ({
  id,
  authorId: 'u2',
  authorName: 'Bo',
  authorRole: 'member',
  time: '10:00',
  createdAt: new Date(Date.UTC(2026, 0, 1, 0, 0, Number(id))).toISOString(),
  body,
  ciphertext,
  pinned: false,
  replyToAuthor: null,
  replyToBody: null,
  replyCount: 0,
  eventId: null,
  attachments: [],
  embeds: [],
});

describe('the index on the page', () => {
  afterEach(async () => {
    await forgetLocalSearch();
    useMessageStore.setState({ byChannel: {} });
    useChannelStore.getState().setGroups([]);
    useServerStore.setState({ servers: [], activeServerId: '', loaded: false });
  });

  async function page() {
    useServerStore.getState().setServers([server('s1'), server('s2')]);
    useServerStore.getState().setActiveServer('s1');
    useChannelStore.getState().setGroups(groups(['vault', true], ['general', false]), 's1');
    const store = new MemoryRecordStore();
    await attachLocalSearch({ uid: 'u1', ptCache: new Map() }, store);
    const messages = useMessageStore.getState();
    messages.setHistory('vault', [entry('1', 'the gate code is 4471'), entry('2', LOCKED_PLACEHOLDER)]);
    messages.setHistory('general', [entry('3', 'gate opens at dawn', null)]);
    return store;
  }
  const found = (q: string, serverId = 's1') => searchOnDevice(serverId, q).map((h) => [h.id, h.channelName]);

  it('indexes what the encrypted channel shows, never plain channels or locked messages', async () => {
    await page();
    expect(found('gate')).toEqual([['1', '#vault']]);
    expect(found('4471', 's2')).toEqual([]);
    // the same message stored undecrypted (its server no longer on screen) keeps its text here
    useMessageStore.getState().update('vault', '1', { body: '' });
    expect(found('gate')).toEqual([['1', '#vault']]);
  });

  it('follows edits and deletions', async () => {
    await page();
    useMessageStore.getState().update('vault', '1', { body: 'the gate code changed', ciphertext: 'ct1b', edited: true });
    expect(found('4471')).toEqual([]);
    expect(found('changed')).toEqual([['1', '#vault']]);
    // a new text this device cannot read leaves nothing of the old one
    useMessageStore.getState().update('vault', '1', { body: LOCKED_PLACEHOLDER, ciphertext: 'ct1c' });
    expect(found('gate')).toEqual([]);
  });

  it('a deletion the server announces drops the message, loaded in the page or not', async () => {
    await page();
    useMessageStore.getState().setHistory('vault', [entry('1', 'the gate code is 4471'), entry('4', 'gate guard roster')]);
    // the newest page only: message 1 is indexed but no longer loaded
    useMessageStore.getState().setHistory('vault', [entry('4', 'gate guard roster')]);
    expect(found('gate').map(([id]) => id)).toEqual(['4', '1']);
    const g = new GatewayClient({ url: 'ws://x', WebSocket: undefined, getToken: () => null });
    const uninstall = installGatewayHandlers(g, {
      hasFocus: () => true,
      notificationPermission: () => null,
      showNotification: () => {},
      focusWindow: () => {},
      signedOut: () => {},
    });
    try {
      g.onMessageDelete({ channel_id: 'vault', message_id: '1' });
      g.onMessageDelete({ channel_id: 'vault', message_id: '4' });
      await new Promise((r) => setTimeout(r, 0));
      expect(found('gate')).toEqual([]);
    } finally {
      uninstall();
    }
  });

  it('stops matching at once when the channel leaves the visible list, and drops it', async () => {
    const store = await page();
    useChannelStore.getState().setGroups(groups(['general', false]), 's1');
    expect(found('gate')).toEqual([]);
    // seen again later, only what is read again matches
    useChannelStore.getState().setGroups(groups(['vault', true], ['general', false]), 's1');
    expect(found('gate')).toEqual([]);
    await Promise.resolve();
    expect(store.records.size).toBe(0);
  });

  it('stops matching at once when the user leaves or is removed from the server', async () => {
    await page();
    useServerStore.getState().removeServer('s1');
    expect(found('gate')).toEqual([]);
    useServerStore.getState().setServers([server('s1'), server('s2')]);
    useServerStore.getState().setActiveServer('s1');
    expect(found('gate')).toEqual([]);
  });

  it('keeps another server’s index while that server is merely not the active one', async () => {
    await page();
    useServerStore.getState().setActiveServer('s2');
    // while s2 loads, the list on screen is still s1's: nothing of it counts as s2's
    expect(found('gate', 's2')).toEqual([]);
    useChannelStore.getState().setGroups(groups(['other', true]), 's2');
    useServerStore.getState().setActiveServer('s1');
    expect(found('gate')).toEqual([]);
    useChannelStore.getState().setGroups(groups(['vault', true], ['general', false]), 's1');
    expect(found('gate')).toEqual([['1', '#vault']]);
  });

  it('a page whose channel list is not loaded yet keeps the stored index', async () => {
    const store = await page();
    await Promise.resolve();
    await forgetLocalSearch().catch(() => {});
    store.write(new Map([['1', { id: '1', channelId: 'vault', serverId: 's1', authorId: 'u2', authorName: 'Bo', createdAt: '2026-01-01T00:00:01.000Z', ct: 'ct1' }]]));
    useChannelStore.getState().setGroups([]);
    await attachLocalSearch({ uid: 'u1', ptCache: new Map([['ct1', 'the gate code is 4471']]) }, store);
    expect(store.records.size).toBe(1);
    useChannelStore.getState().setGroups(groups(['vault', true]), 's1');
    expect(found('gate')).toEqual([['1', '#vault']]);
  });

  it('signing out forgets the index and its records', async () => {
    const store = await page();
    await Promise.resolve();
    expect(store.records.size).toBe(1);
    await forgetLocalSearch();
    expect(found('gate')).toEqual([]);
    expect(store.records.size).toBe(0);
  });
});
