// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import en from '../../core/i18n/en.json';
import { InPageDialogHost } from './InPageDialog';
import { alertDialog, confirmDialog, promptDialog, useInPageDialogs } from './inPageDialog';

afterEach(() => {
  cleanup();
  useInPageDialogs.setState({ queue: [] });
});

const button = (name: string) => screen.getByRole('button', { name });

describe('in-page dialogs', () => {
  // How each answer resolves: closing the box is never a yes.
  const cases: [string, () => Promise<unknown>, () => void, unknown][] = [
    ['confirm, confirmed', () => confirmDialog('Delete #ops?'), () => fireEvent.click(button(en['common.ok'])), true],
    ['confirm, cancelled', () => confirmDialog('Delete #ops?'), () => fireEvent.click(button(en['common.cancel'])), false],
    ['confirm, closed', () => confirmDialog('Delete #ops?'), () => fireEvent.click(button(en['common.close'])), false],
    ['confirm, Escape', () => confirmDialog('Delete #ops?'), () => fireEvent.keyDown(document.activeElement!, { key: 'Escape' }), false],
    ['prompt, edited', () => promptDialog('Name?', 'old'), () => {
      fireEvent.change(screen.getByRole('textbox'), { target: { value: 'new' } });
      fireEvent.click(button(en['common.save']));
    }, 'new'],
    ['prompt, Enter keeps the start text', () => promptDialog('Name?', 'old'), () => fireEvent.submit(screen.getByRole('textbox').closest('form')!), 'old'],
    ['prompt, cancelled', () => promptDialog('Name?', 'old'), () => fireEvent.click(button(en['common.cancel'])), null],
    ['alert, OK', () => alertDialog('Saved'), () => fireEvent.click(button(en['common.ok'])), undefined],
  ];
  it.each(cases)('%s', async (_name, ask, answer, expected) => {
    render(<InPageDialogHost />);
    let pending!: Promise<unknown>;
    act(() => {
      pending = ask();
    });
    act(answer);
    expect(await pending).toBe(expected);
    expect(document.querySelector('[data-in-page-dialog]')).toBeNull();
  });

  it('shows one request at a time, in order, and an alert action runs before it closes', async () => {
    render(<InPageDialogHost />);
    const ran: string[] = [];
    let first!: Promise<void>;
    let second!: Promise<boolean>;
    act(() => {
      first = alertDialog('Not in the group yet.\n\nRestore your keys.', { action: { label: 'Open', run: () => ran.push('open') } });
      second = confirmDialog('Leave?', { danger: true, confirmLabel: 'Leave' });
    });
    expect(document.querySelectorAll('[data-in-page-dialog]').length).toBe(1);
    expect(screen.getByText(/Restore your keys/)).toBeTruthy();
    act(() => fireEvent.click(button('Open')));
    await first;
    expect(ran).toEqual(['open']);
    expect(document.querySelector('[data-in-page-dialog]')?.getAttribute('data-in-page-dialog')).toBe('confirm');
    act(() => fireEvent.click(button('Leave')));
    expect(await second).toBe(true);
  });
});
