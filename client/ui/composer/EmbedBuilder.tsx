import { useState } from 'react';
import type { Embed, EmbedFont, EmbedSize } from '../../core';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';
import { alertDialog } from '../common/inPageDialog';
import { EmbedView, isWebAddress } from '../message/format';
import { buildEmbed, EMBED_FONTS, EMBED_SIZES, EMBED_SWATCHES, EMPTY_EMBED_DRAFT, type EmbedDraft } from './logic';

export function EmbedBuilder({ onAdd, onClose }: { onAdd: (e: Embed) => void; onClose: () => void }) {
  const t = useT();
  const [d, setD] = useState<EmbedDraft>(EMPTY_EMBED_DRAFT);
  const set = <K extends keyof EmbedDraft>(k: K, v: EmbedDraft[K]) => setD((x) => ({ ...x, [k]: v }));
  const hasContent = !!(d.title.trim() || d.description.trim() || d.image.trim());

  const add = () => {
    const e = buildEmbed(d);
    if (!e) {
      void alertDialog(t('embed.needContentAlert'));
      return;
    }
    onAdd(e);
    onClose();
  };

  const text = (k: 'title' | 'url' | 'image' | 'footer', placeholder: string) => (
    <input className="field" name={k} value={d[k]} placeholder={placeholder} onChange={(e) => set(k, e.target.value)} />
  );

  return (
    <Modal title={t('embed.modalTitle')} onClose={onClose} width={560}>
      <div data-dialog="embed" className="grid gap-4 sm:grid-cols-2">
        <div className="flex flex-col gap-2">
          {text('title', t('embed.titlePlaceholder'))}
          <textarea
            className="field resize-none"
            name="description"
            rows={4}
            value={d.description}
            placeholder={t('embed.descriptionPlaceholder')}
            onChange={(e) => set('description', e.target.value)}
          />
          {text('url', t('embed.linkUrlPlaceholder'))}
          {text('image', t('embed.imageUrlPlaceholder'))}
          {text('footer', t('embed.footerPlaceholder'))}
          <label className="text-xs text-mute">
            {t('embed.fontLabel')}
            <select className="field mt-1" name="font" value={d.font} onChange={(e) => set('font', e.target.value as EmbedFont)}>
              {EMBED_FONTS.map((f) => (
                <option key={f.value} value={f.value}>
                  {t(f.label)}
                </option>
              ))}
            </select>
          </label>
          <div className="grid grid-cols-2 gap-2">
            {(['titleSize', 'bodySize'] as const).map((k) => (
              <label key={k} className="text-xs text-mute">
                {k === 'titleSize' ? t('embed.titleSizeLabel') : t('embed.textSizeLabel')}
                <select className="field mt-1" name={k} value={d[k]} onChange={(e) => set(k, e.target.value as EmbedSize)}>
                  {EMBED_SIZES.map((s) => (
                    <option key={s.value} value={s.value}>
                      {t(s.label)}
                    </option>
                  ))}
                </select>
              </label>
            ))}
          </div>
          <div className="flex gap-2">
            {EMBED_SWATCHES.map((s) => (
              <button
                key={s.value}
                type="button"
                title={t(s.key)}
                aria-label={t(s.key)}
                aria-pressed={d.color === s.value}
                className={'h-7 w-7 rounded-full border border-black/40 ' + (d.color === s.value ? 'ring-2 ring-ink ring-offset-2 ring-offset-card' : '')}
                style={{ background: '#' + s.value.toString(16).padStart(6, '0') }}
                onClick={() => set('color', s.value)}
              />
            ))}
          </div>
        </div>
        <div>
          <div className="mb-1 text-xs font-semibold uppercase tracking-wider text-mute">{t('embed.previewLabel')}</div>
          <div data-embed-preview="">
            {hasContent ? (
              <EmbedView
                embed={{
                  ...d,
                  title: d.title.trim(),
                  description: d.description.trim(),
                  footer: d.footer.trim(),
                  url: d.url.trim(),
                  image: d.image.trim(),
                }}
                previewImage={isWebAddress(d.image)}
              />
            ) : (
              <div className="rounded-md border border-dashed border-line p-4 text-sm text-mute">{t('embed.previewPlaceholder')}</div>
            )}
          </div>
        </div>
      </div>
      <div className="mt-4 flex justify-end">
        <NeonButton onClick={add}>{t('embed.addButton')}</NeonButton>
      </div>
    </Modal>
  );
}
