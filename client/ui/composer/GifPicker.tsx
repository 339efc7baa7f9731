import { useEffect, useRef, useState } from 'react';
import type { Attachment } from '../../core';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { gifAttachment, gifRequestUrl, parseGifAnswer, type GifItem } from './logic';

export const GIF_DEBOUNCE_MS = 350;

/** Search (or trending) on the GIF service; one request 350 ms after the last keystroke. */
export function GifPicker({ onPick, onClose }: { onPick: (a: Attachment) => void; onClose: () => void }) {
  const t = useT();
  const [query, setQuery] = useState('');
  const [items, setItems] = useState<GifItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    field.current?.focus();
  }, []);

  useEffect(() => {
    // Closing the picker or typing on makes this run stale: its answer is dropped.
    let stale = false;
    const ctrl = new AbortController();
    setLoading(true);
    setFailed(false);
    const timer = setTimeout(async () => {
      try {
        const res = await fetch(gifRequestUrl(query), { signal: ctrl.signal, referrerPolicy: 'no-referrer' });
        if (!res.ok) throw new Error('HTTP ' + res.status);
        const list = parseGifAnswer(await res.json());
        if (stale) return;
        setItems(list);
      } catch {
        if (stale) return;
        setItems([]);
        setFailed(true);
      }
      setLoading(false);
    }, GIF_DEBOUNCE_MS);
    return () => {
      stale = true;
      clearTimeout(timer);
      ctrl.abort();
    };
  }, [query]);

  return (
    <Modal title={t('gif.title')} onClose={onClose} width={560}>
      <div data-dialog="gif">
        <input
          ref={field}
          className="field"
          value={query}
          placeholder={t('gif.searchPlaceholder')}
          onChange={(e) => setQuery(e.target.value)}
        />
        <div className="mt-1 text-[11px] text-mute">{t('gif.poweredBy')}</div>
        {loading ? (
          <div data-gif-status="loading" className="py-6 text-center text-sm text-mute">
            {t('gif.loading')}
          </div>
        ) : failed ? (
          <div data-gif-status="error" className="py-6 text-center text-sm text-danger">
            {t('gif.loadError')}
          </div>
        ) : (
          <div data-gif-grid="" className="mt-3 grid max-h-[60vh] grid-cols-3 gap-2 overflow-y-auto">
            {items.map((g) => (
              <button
                key={g.id}
                type="button"
                data-gif={g.id}
                className="overflow-hidden rounded-md border border-line hover:border-emerald/60"
                onClick={() => {
                  onPick(gifAttachment(g));
                  onClose();
                }}
              >
                <img src={g.preview} alt="" loading="lazy" referrerPolicy="no-referrer" className="h-28 w-full object-cover" />
              </button>
            ))}
          </div>
        )}
      </div>
    </Modal>
  );
}
