import * as Dialog from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import { useRef, type ReactNode } from 'react';
import { useT } from '../../core/i18n';

/** The dialog frame every dialog of the shell uses: dimmed backdrop, titled panel, close button. */
export function Modal({
  title,
  onClose,
  width = 420,
  children,
}: {
  title: ReactNode;
  onClose: () => void;
  width?: number;
  children: ReactNode;
}) {
  const t = useT();
  const panel = useRef<HTMLDivElement>(null);
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay
          data-testid="modal-backdrop"
          className="fixed inset-0 z-40 bg-obsidian/75 backdrop-blur-[2px]"
          onClick={onClose}
        />
        <Dialog.Content
          ref={panel}
          aria-describedby={undefined}
          // A field that focused itself on mount keeps the focus; otherwise the first control gets it.
          onOpenAutoFocus={(e) => {
            if (panel.current?.contains(document.activeElement)) e.preventDefault();
          }}
          onPointerDownOutside={(e) => e.preventDefault()}
          className="fixed left-1/2 top-1/2 z-50 max-h-[90vh] w-[calc(100vw-2rem)] -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-2xl border border-emerald/20 bg-card p-5 text-ink shadow-2xl shadow-black/70"
          style={{ maxWidth: width }}
        >
          <div className="mb-4 flex items-center justify-between gap-3">
            <Dialog.Title className="font-display text-lg font-semibold tracking-wide text-ink">{title}</Dialog.Title>
            <button type="button" className="icon-btn" aria-label={t('common.close')} onClick={onClose}>
              <X size={18} />
            </button>
          </div>
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
