// @vitest-environment jsdom
import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageStore, translate, useT } from './index';

function KickButton({ name }: { name: string }) {
  const t = useT();
  return <button>{t('memberMenu.kick', { name })}</button>;
}

describe('useT', () => {
  afterEach(() => act(() => LanguageStore.getState().setLang('en')));

  it('re-renders screens in the new language once its catalogue is in, and marks the document', async () => {
    render(<KickButton name="Ana" />);
    expect(screen.getByRole('button').textContent).toBe('Kick Ana');
    await act(() => LanguageStore.getState().setLang('de'));
    expect(screen.getByRole('button').textContent).toBe('Ana rauswerfen');
    expect(translate('memberMenu.kick', { name: 'Ana' })).toBe('Ana rauswerfen');
    expect(document.documentElement.lang).toBe('de');
    expect(localStorage.getItem('tmh_ui_lang')).toBe('de');
  });
});
