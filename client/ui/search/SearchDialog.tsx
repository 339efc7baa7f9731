import { Hash, Search, Smartphone } from 'lucide-react';
import { useEffect, useState } from 'react';
import { searchMessages, useServerStore, type SearchHit } from '../../core';
import { useLanguage, useT } from '../../core/i18n';
import { searchOnDevice, type DeviceHit } from '../../e2ee/localSearch';
import { foldText } from '../../e2ee/searchIndex';
import { Modal } from '../common/Modal';
import { jumpToMessage } from '../stage/jump';

export const SEARCH_DEBOUNCE_MS = 300;

/**
 * The body cut around the first occurrence of the query, the match marked. Case and accents do
 * not matter, as in the searches themselves: "elan" marks "Élan", "strasse" marks "Straße".
 */
export function markFirst(body: string, query: string): { before: string; match: string; after: string } {
  const none = { before: body, match: '', after: '' };
  const q = foldText(query);
  if (!q) return none;
  // Each character folded on its own; `from` maps every folded unit back to where its character starts.
  let folded = '';
  const from: number[] = [];
  let i = 0;
  for (const ch of body) {
    const f = foldText(ch);
    for (let k = 0; k < f.length; k++) from.push(i);
    folded += f;
    i += ch.length;
  }
  const at = folded.indexOf(q);
  if (at < 0) return none;
  const start = from[at];
  // the match ends after the character holding its last folded unit
  const lastChar = from[at + q.length - 1];
  let k = at + q.length;
  while (k < from.length && from[k] === lastChar) k++;
  const end = k < from.length ? from[k] : body.length;
  return { before: body.slice(0, start), match: body.slice(start, end), after: body.slice(end) };
}

/** A hit of either search; `local` for one found on this device in an encrypted channel. */
export type PanelHit = SearchHit & { local: boolean };

/**
 * The server's hits (plain channels) and this device's (encrypted channels) in one list, newest
 * first; hits of the same time keep the server's order before this device's.
 */
export function mergeHits(server: readonly SearchHit[], device: readonly DeviceHit[]): PanelHit[] {
  const all: (PanelHit & { at: number; n: number })[] = [
    ...server.map((h) => ({ ...h, local: false })),
    ...device.map((h) => ({
      id: h.id,
      channel_id: h.channelId,
      channel_name: h.channelName,
      author_name: h.authorName,
      body: h.body,
      created_at: h.createdAt,
      local: true,
    })),
  ].map((h, n) => ({ ...h, at: Date.parse(h.created_at) || 0, n }));
  all.sort((a, b) => b.at - a.at || a.n - b.n);
  return all.map(({ at: _at, n: _n, ...h }) => h);
}

type Results = { state: 'idle' } | { state: 'searching' } | { state: 'done'; hits: PanelHit[]; query: string };

/** Message search in the active server; a hit opens its channel on the message. */
export function SearchDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  const [lang] = useLanguage();
  const serverId = useServerStore((s) => s.activeServerId);
  const [text, setText] = useState('');
  const [results, setResults] = useState<Results>({ state: 'idle' });
  const query = text.trim();

  useEffect(() => {
    if (query.length < 2 || !serverId) {
      setResults({ state: 'idle' });
      return;
    }
    setResults({ state: 'searching' });
    let cancelled = false;
    const timer = setTimeout(() => {
      searchMessages(serverId, query)
        .catch(() => [] as SearchHit[])
        .then((hits) => {
          // asked after the server answered, so a channel hidden meanwhile is already left out
          if (!cancelled) setResults({ state: 'done', hits: mergeHits(hits, searchOnDevice(serverId, query)), query });
        });
    }, SEARCH_DEBOUNCE_MS);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [query, serverId]);

  return (
    <Modal title={t('search.title')} onClose={onClose} width={560}>
      <label className="flex items-center gap-2 rounded-lg border border-line bg-obsidian/60 px-3 focus-within:border-emerald/60">
        <Search size={16} className="shrink-0 text-mute" />
        <input
          className="w-full bg-transparent py-2 text-sm text-ink outline-none placeholder:text-mute"
          name="search"
          autoFocus
          placeholder={t('search.placeholder')}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      <p className="mt-1.5 text-xs text-mute">{t('search.encryptedHint')}</p>
      <div className="mt-3 space-y-1" data-search-results="">
        {results.state === 'searching' && <p className="text-sm text-mute">{t('search.searching')}</p>}
        {results.state === 'done' && results.hits.length === 0 && <p className="text-sm text-mute">{t('search.noMatches')}</p>}
        {results.state === 'done' &&
          results.hits.map((h) => {
            const cut = markFirst(h.body, results.query);
            return (
              <button
                key={(h.local ? 'd' : 's') + h.id}
                type="button"
                data-search-hit={h.id}
                data-search-local={h.local ? '' : undefined}
                className="block w-full rounded-lg border border-transparent px-3 py-2 text-left hover:border-emerald/30 hover:bg-white/5"
                onClick={() => {
                  jumpToMessage(h.channel_id, h.id);
                  onClose();
                }}
              >
                <span className="flex items-center gap-1 text-xs text-mute">
                  <Hash size={12} />
                  <span className="text-ink">{h.channel_name}</span>
                  <span>·</span>
                  <span>{h.author_name}</span>
                  <span>·</span>
                  <span>{new Date(h.created_at).toLocaleDateString(lang)}</span>
                  {h.local && (
                    <span data-testid="search-on-device" className="ml-auto flex items-center gap-1 text-emerald">
                      <Smartphone size={12} />
                      {t('search.onDeviceOnly')}
                    </span>
                  )}
                </span>
                <span className="mt-0.5 block break-words text-sm text-ink">
                  {cut.before}
                  {cut.match && <mark className="rounded bg-gold/30 px-0.5 text-ink">{cut.match}</mark>}
                  {cut.after}
                </span>
              </button>
            );
          })}
      </div>
    </Modal>
  );
}
