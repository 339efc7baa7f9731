import { useState, type FormEvent } from 'react';
import { useT } from '../../core/i18n';
import { Modal } from './Modal';
import { NeonButton } from './NeonButton';
import { useInPageDialogs, type InPageRequest } from './inPageDialog';

function Message({ text }: { text: string }) {
  // Messages may carry paragraphs separated by blank lines.
  return (
    <div data-dialog-message="" className="space-y-2 whitespace-pre-line text-sm text-ink">
      {text}
    </div>
  );
}

function RequestBox({ request, onDone }: { request: InPageRequest; onDone: () => void }) {
  const t = useT();
  const [text, setText] = useState(request.kind === 'prompt' ? request.initial : '');
  const cancel = () => {
    if (request.kind === 'alert') request.resolve();
    else if (request.kind === 'confirm') request.resolve(false);
    else request.resolve(null);
    onDone();
  };
  const accept = (e?: FormEvent) => {
    e?.preventDefault();
    if (request.kind === 'alert') request.resolve();
    else if (request.kind === 'confirm') request.resolve(true);
    else request.resolve(text);
    onDone();
  };
  const danger = request.kind === 'confirm' && request.danger;
  const secondary = 'rounded-lg border border-line px-4 py-2 text-sm text-mute hover:border-emerald/40 hover:text-ink';
  return (
    <Modal title={request.title ?? 'Tarnholm'} onClose={cancel} width={420}>
      <form data-in-page-dialog={request.kind} className="space-y-4" onSubmit={accept}>
        <Message text={request.message} />
        {request.kind === 'prompt' &&
          (request.multiline ? (
            <textarea className="field min-h-[6rem]" autoFocus value={text} onChange={(e) => setText(e.target.value)} />
          ) : (
            <input className="field" autoFocus value={text} onChange={(e) => setText(e.target.value)} />
          ))}
        <div className="flex flex-wrap justify-end gap-2">
          {request.kind !== 'alert' && (
            <button type="button" className={secondary} onClick={cancel}>
              {t('common.cancel')}
            </button>
          )}
          {request.kind === 'alert' && request.action && (
            <button
              type="button"
              className={secondary}
              onClick={() => {
                request.action?.run();
                accept();
              }}
            >
              {request.action.label}
            </button>
          )}
          {danger ? (
            <button type="submit" autoFocus className="rounded-lg border border-danger/60 bg-danger/15 px-4 py-2 text-sm font-semibold text-danger hover:bg-danger/25">
              {request.confirmLabel ?? t('common.ok')}
            </button>
          ) : (
            <NeonButton type="submit" autoFocus={request.kind !== 'prompt'}>
              {request.kind === 'confirm' && request.confirmLabel ? request.confirmLabel : request.kind === 'prompt' ? t('common.save') : t('common.ok')}
            </NeonButton>
          )}
        </div>
      </form>
    </Modal>
  );
}

/** Shows the oldest waiting alert, confirmation or prompt; mount once per page. */
export function InPageDialogHost() {
  const head = useInPageDialogs((s) => s.queue[0]);
  const done = useInPageDialogs((s) => s.done);
  if (!head) return null;
  return <RequestBox key={head.id} request={head} onDone={() => done(head.id)} />;
}
