import { ChevronDown, Pin, X } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { clockTime, gateway, usePinStore, type MessageEntry } from '../../core';
import { useLanguage, useT } from '../../core/i18n';
import { stripBold } from '../message/format';

const NONE: MessageEntry[] = [];

export function PinsBar({ channelId, canManage, onJump }: { channelId: string; canManage: boolean; onJump: (id: string) => void }) {
  const t = useT();
  const [lang] = useLanguage();
  const pins = usePinStore((s) => (channelId ? s.byChannel[channelId] : undefined) ?? NONE);
  const open = usePinStore((s) => s.open);
  const wrap = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (wrap.current && !wrap.current.contains(e.target as Node)) usePinStore.getState().setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') usePinStore.getState().setOpen(false);
    };
    document.addEventListener('pointerdown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  return (
    <div ref={wrap} className="relative z-20 shrink-0 border-b border-line bg-panel/90 px-4 py-1">
      <button
        type="button"
        data-pins-toggle=""
        aria-expanded={open}
        className="inline-flex items-center gap-1.5 rounded px-1 py-0.5 text-xs text-ink hover:bg-white/5"
        onClick={() => usePinStore.getState().toggle()}
      >
        <Pin size={13} className={pins.length > 0 ? 'text-emerald' : 'text-mute'} />
        <span>{t('pins.title')}</span>
        {pins.length > 0 && <span data-pins-count="" className="font-stat text-mute">{pins.length}</span>}
        <ChevronDown size={13} className={'transition-transform ' + (open ? 'rotate-180' : '')} />
      </button>
      {open && (
        <div data-pins-panel="" className="absolute left-4 top-full z-40 mt-1 w-[26rem] max-w-[calc(100vw-2rem)] rounded-lg border border-line bg-popover p-3 shadow-xl">
          <div className="mb-2 flex items-center justify-between">
            <span className="text-sm font-semibold">
              {pins.length === 1 ? t('pins.countSingular', { count: 1 }) : t('pins.countPlural', { count: pins.length })}
            </span>
            <button type="button" className="icon-btn h-6 w-6" aria-label={t('common.close')} onClick={() => usePinStore.getState().setOpen(false)}>
              <X size={14} />
            </button>
          </div>
          {pins.length === 0 ? (
            <div className="py-4 text-center text-sm text-mute">
              <div>{t('pins.emptyTitle')}</div>
              {canManage && <div className="mt-1 text-xs">{t('pins.emptyHint')}</div>}
            </div>
          ) : (
            <ul className="flex max-h-80 flex-col gap-2 overflow-y-auto">
              {pins.map((p) => (
                <li key={p.id} data-pin={p.id} className="rounded-md border border-line bg-card p-2 text-sm">
                  <div className="flex items-baseline gap-2">
                    <span className="font-semibold">{p.authorName}</span>
                    <span className="font-stat text-xs text-mute">{clockTime(p.createdAt, lang)}</span>
                  </div>
                  <div className="break-words text-ink/90">{stripBold(p.body) || t('pins.noText')}</div>
                  <div className="mt-1 flex gap-2">
                    <button type="button" className="text-xs text-cyber hover:underline" onClick={() => onJump(p.id)}>
                      {t('pins.jump')}
                    </button>
                    {canManage && (
                      <button type="button" className="text-xs text-danger hover:underline" onClick={() => gateway().pinMessage(p.id, false)}>
                        {t('pins.unpin')}
                      </button>
                    )}
                  </div>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
