// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import en from '../../core/i18n/en.json';
import { lazyScreen } from './lazyScreen';

afterEach(cleanup);

function Settings({ onClose }: { onClose: () => void }) {
  return <button onClick={onClose}>the real screen</button>;
}

/** A load the test settles by hand. */
function pendingLoad() {
  let settle!: (ok: boolean) => void;
  const promise = new Promise<typeof Settings>((ok, fail) => {
    settle = (good) => (good ? ok(Settings) : fail(new Error('chunk missing')));
  });
  return { promise, settle: (good: boolean) => act(async () => settle(good)) };
}

describe('a screen fetched when opened', () => {
  it('says it is loading, then shows the screen with its props', async () => {
    const load = pendingLoad();
    const Screen = lazyScreen(() => load.promise);
    const onClose = vi.fn();
    render(<Screen onClose={onClose} />);
    expect(screen.getByTestId('screen-loading').textContent).toBe(en['common.loading']);
    await load.settle(true);
    fireEvent.click(screen.getByText('the real screen'));
    expect(onClose).toHaveBeenCalledOnce();
    expect(screen.queryByTestId('screen-loading')).toBeNull();
  });

  it('says so when it cannot be fetched, and opening it again tries again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {}); // React reports the caught error
    const first = pendingLoad();
    const second = pendingLoad();
    const load = vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const Screen = lazyScreen(load);
    const view = render(<Screen onClose={() => {}} />);
    await first.settle(false);
    expect(screen.getByRole('alert').textContent).toBe(en['common.screenLoadFailed']);
    view.unmount();
    render(<Screen onClose={() => {}} />);
    await second.settle(true);
    expect(screen.getByText('the real screen')).toBeTruthy();
    expect(load).toHaveBeenCalledTimes(2);
  });
});
