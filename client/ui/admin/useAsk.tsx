import { useCallback, useMemo, useState, type ReactNode } from 'react';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';

type Pending =
  | { kind: 'confirm'; text: string; resolve: (ok: boolean) => void }
  | { kind: 'prompt'; text: string; resolve: (answer: string | null) => void }
  | { kind: 'alert'; text: string; resolve: () => void };

export interface Ask {
  confirm(text: string): Promise<boolean>;
  /** resolves to null when cancelled */
  prompt(text: string): Promise<string | null>;
  alert(text: string): Promise<void>;
}

/**
 * Questions and notices inside the page (never the browser's own prompt boxes, which the desktop
 * host does not show). The caller renders `element` somewhere in its tree.
 */
export function useAsk(): { ask: Ask; element: ReactNode } {
  const [pending, setPending] = useState<Pending | null>(null);
  const ask = useMemo<Ask>(
    () => ({
      confirm: (text) => new Promise((resolve) => setPending({ kind: 'confirm', text, resolve })),
      prompt: (text) => new Promise((resolve) => setPending({ kind: 'prompt', text, resolve })),
      alert: (text) => new Promise((resolve) => setPending({ kind: 'alert', text, resolve })),
    }),
    [],
  );
  const finish = useCallback(
    (answer: boolean | string | null) => {
      if (!pending) return;
      setPending(null);
      if (pending.kind === 'confirm') pending.resolve(answer === true);
      else if (pending.kind === 'prompt') pending.resolve(typeof answer === 'string' ? answer : null);
      else pending.resolve();
    },
    [pending],
  );
  return { ask, element: pending ? <AskDialog pending={pending} finish={finish} /> : null };
}

function AskDialog({ pending, finish }: { pending: Pending; finish: (answer: boolean | string | null) => void }) {
  const t = useT();
  const [answer, setAnswer] = useState('');
  const cancel = () => finish(pending.kind === 'confirm' ? false : null);
  return (
    <Modal title="Tarnholm" onClose={cancel} width={400}>
      <form
        data-dialog="ask"
        data-ask={pending.kind}
        className="space-y-4"
        onSubmit={(e) => {
          e.preventDefault();
          finish(pending.kind === 'prompt' ? answer : true);
        }}
      >
        <p className="whitespace-pre-line text-sm text-ink">{pending.text}</p>
        {pending.kind === 'prompt' && (
          <input className="field" name="answer" autoFocus value={answer} onChange={(e) => setAnswer(e.target.value)} />
        )}
        <div className="flex justify-end gap-2">
          {pending.kind !== 'alert' && (
            <button type="button" data-ask-cancel="" className="rounded-lg border border-line px-4 py-2 text-sm text-mute hover:text-ink" onClick={cancel}>
              {t('common.cancel')}
            </button>
          )}
          <NeonButton type="submit" data-ask-ok="" autoFocus={pending.kind !== 'prompt'}>
            {t('common.ok')}
          </NeonButton>
        </div>
      </form>
    </Modal>
  );
}
