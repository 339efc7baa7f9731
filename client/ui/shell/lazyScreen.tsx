// Screens that few sessions open (settings, server settings) are fetched when first opened, so
// their code is neither fetched, parsed nor kept by a session that never shows them. While one
// loads, a dialog says so; when it cannot be fetched, the dialog says that instead, and opening the
// screen again tries again.
import { Component, Suspense, lazy, type ComponentType, type ReactNode } from 'react';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';

interface ScreenProps {
  onClose: () => void;
}

function LoadingScreen({ onClose }: ScreenProps) {
  const t = useT();
  return (
    <Modal title={t('common.loading')} onClose={onClose}>
      <p role="status" data-testid="screen-loading" className="text-sm text-muted">
        {t('common.loading')}
      </p>
    </Modal>
  );
}

function FailedScreen({ onClose }: ScreenProps) {
  const t = useT();
  return (
    <Modal title={t('common.screenLoadFailed')} onClose={onClose}>
      <p role="alert" className="text-sm text-danger">
        {t('common.screenLoadFailed')}
      </p>
    </Modal>
  );
}

export function lazyScreen<P extends ScreenProps>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const make = () => lazy(async () => ({ default: await load() }));
  let Loaded = make();

  class Boundary extends Component<ScreenProps & { children: ReactNode }, { failed: boolean }> {
    override state = { failed: false };

    static getDerivedStateFromError() {
      return { failed: true };
    }

    override componentDidCatch() {
      // A rejected load stays rejected inside the lazy component: the next opening starts afresh.
      Loaded = make();
    }

    override render() {
      return this.state.failed ? <FailedScreen onClose={this.props.onClose} /> : this.props.children;
    }
  }

  function LazyScreen(props: P) {
    return (
      <Boundary onClose={props.onClose}>
        <Suspense fallback={<LoadingScreen onClose={props.onClose} />}>
          <Loaded {...props} />
        </Suspense>
      </Boundary>
    );
  }
  return LazyScreen;
}
