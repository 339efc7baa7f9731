import { Hash, Megaphone, Volume2 } from 'lucide-react';
import { useState } from 'react';
import { createCategory, createChannel, listCategories, listChannels } from '../../core';
import { useT } from '../../core/i18n';
import { NeonButton } from '../common/NeonButton';
import { reloadChannelTree } from '../shell/operations';
import type { TabProps } from './ServerSettingsDialog';
import { SERVER_TEMPLATES, applyTemplate, localiseTemplate, templateCounts, type ServerTemplate } from './templates';
import { confirmDialog } from '../common/inPageDialog';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Ready-made channel layouts that add only what the server lacks. */
export function TemplatesTab({ server }: TabProps) {
  const t = useT();
  const [applying, setApplying] = useState<string | null>(null);
  const [result, setResult] = useState('');

  async function apply(template: ServerTemplate) {
    const counts = templateCounts(template);
    if (!(await confirmDialog(t('serverSettings.applyTemplateConfirm', { name: template.name, ...counts })))) return;
    setApplying(template.id);
    setResult('');
    try {
      const r = await applyTemplate({ listCategories, listChannels, createCategory, createChannel }, server.id, template);
      await reloadChannelTree(server.id).catch(() => {});
      const line = t('serverSettings.applyTemplateResult', {
        categories: r.categories,
        channels: r.channels,
        categoryWord: t(r.categories === 1 ? 'serverSettings.categorySingular' : 'serverSettings.categoryPlural'),
        channelWord: t(r.channels === 1 ? 'serverSettings.channelSingular' : 'serverSettings.channelPlural'),
      });
      setResult(line + (r.skipped > 0 ? t('serverSettings.applyTemplateSkipped', { skipped: r.skipped }) : '.'));
    } catch (err) {
      setResult(t('serverSettings.applyTemplateError', { error: errorText(err) }));
    } finally {
      setApplying(null);
    }
  }

  return (
    <div className="space-y-4">
      <p className="text-sm text-mute">
        {'💡 '}
        {t('serverSettings.templatesHintBefore')}
        <em className="font-semibold not-italic text-ink">{t('serverSettings.templatesHintEmphasis')}</em>
        {t('serverSettings.templatesHintAfter')}
      </p>
      {result && (
        <p role="status" data-result="template" className="rounded-lg border border-emerald/30 bg-emerald/5 px-3 py-2 text-sm text-ink">
          {result}
        </p>
      )}
      {SERVER_TEMPLATES.map((table) => localiseTemplate(table, t)).map((tpl) => {
        const counts = templateCounts(tpl);
        return (
          <section key={tpl.id} data-template={tpl.id} className="space-y-2 rounded-lg border border-line p-3">
            <div className="flex items-baseline justify-between gap-2">
              <h4 className="font-display font-semibold">{tpl.name}</h4>
              <span className="text-xs text-mute">{t('serverSettings.templateCounts', counts)}</span>
            </div>
            <p className="text-sm text-mute">{tpl.description}</p>
            <div className="grid grid-cols-2 gap-2 text-xs">
              {tpl.categories.map((cat) => (
                <div key={cat.name}>
                  <div className="font-semibold uppercase tracking-wider text-mute">{cat.name}</div>
                  <ul>
                    {cat.channels.map((ch) => (
                      <li key={ch.name} className="flex items-center gap-1 text-ink/80">
                        {ch.kind === 'voice' ? <Volume2 size={11} /> : ch.announcement ? <Megaphone size={11} /> : <Hash size={11} />}
                        {ch.name}
                        {ch.priority && <span className="rounded bg-gold/15 px-1 text-[10px] text-gold">{t('serverSettings.priority')}</span>}
                      </li>
                    ))}
                  </ul>
                </div>
              ))}
            </div>
            <NeonButton disabled={applying !== null} onClick={() => void apply(tpl)}>
              {applying === tpl.id ? t('serverSettings.applying') : t('serverSettings.applyTemplate', { name: tpl.name })}
            </NeonButton>
          </section>
        );
      })}
    </div>
  );
}
