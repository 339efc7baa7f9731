// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  useBlockStore,
  useChannelStore,
  useEmojiStore,
  useServerConfigStore,
  useTranslationTargetStore,
  type MessageEntry,
} from '../../core';
import en from '../../core/i18n/en.json';
import { embedBorderColor, embedStyle, formatSize, safeUrl } from './format';
import { useInPageDialogs } from '../common/inPageDialog';
import { MessageItem } from './MessageItem';
import { resetTranslationForTests, translateMessage, type OnDeviceFacility } from './translation';

describe('sizes and addresses', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1572864, '1.5 MB'],
    [1048576, '1.0 MB'],
  ])('%i bytes → %s', (n, text) => expect(formatSize(n)).toBe(text));

  it.each([
    ['https://x.example/a.png', 'https://x.example/a.png'],
    ['HTTP://x.example/', 'http://x.example/'],
    ['javascript:alert(1)', null],
    ['data:image/png;base64,AAAA', null],
    ['//evil.example/x', null],
    ['', null],
  ])('safeUrl(%j)', (raw, want) => expect(safeUrl(raw)).toBe(want));
});

describe('embed styles', () => {
  it.each([
    [{ color: 0 }, '#000000'],
    [{ color: 0x00ff9f }, '#00ff9f'],
    [{ color: 0x1000022 }, '#000022'],
    [{}, 'rgb(var(--c-emerald))'],
    [{ color: '#ff0000' }, 'rgb(var(--c-emerald))'],
  ])('border of %j is %s', (e, want) => expect(embedBorderColor((e as { color?: unknown }).color)).toBe(want));

  it.each([
    [{ font: 'display', titleSize: 'xl', bodySize: 'sm' }, 'font-display', 1.875, 0.875],
    [{ font: 'stat', titleSize: 'lg', bodySize: 'xl' }, 'font-stat', 1.5, 1.25],
    [{ font: 'comic', titleSize: 'huge', bodySize: 'constructor' }, 'font-sans', 1.125, 1],
    [{}, 'font-sans', 1.125, 1],
    [{ titleSize: 'sm', bodySize: 'lg' }, 'font-sans', 1, 1.125],
  ])('%j', (e, font, title, body) => {
    expect(embedStyle(e as never)).toMatchObject({ fontClass: font, titleRem: title, bodyRem: body });
  });
});

// ---------------------------------------------------------------- the drawn message

const base: MessageEntry = {
  id: 'm1',
  authorId: 'u2',
  authorName: 'Brannoc',
  authorRole: 'member',
  time: '10:02',
  createdAt: '2026-01-01T10:02:00Z',
  body: 'Hold the **east** gate',
  ciphertext: null,
  pinned: false,
  replyToAuthor: null,
  replyToBody: null,
  replyCount: 0,
  eventId: null,
  attachments: [],
  embeds: [],
};

let fetchCalls: string[];
beforeEach(() => {
  fetchCalls = [];
  resetTranslationForTests(null);
  useTranslationTargetStore.getState().setTarget('');
  useEmojiStore.getState().setEmoji([]);
  useChannelStore.getState().setGroups([]);
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    fetchCalls.push(new URL(url).pathname + ' ' + String(init?.body ?? ''));
    return new Response(JSON.stringify({ translated_text: 'Hold the east gate', detected_language: 'EN' }), { status: 200 });
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('MessageItem', () => {
  it('draws the quote, the founder badge, attachments, embeds and the thread counter', () => {
    render(
      <MessageItem
        message={{
          ...base,
          authorRole: 'founder',
          replyToAuthor: 'Ana',
          replyToBody: '**',
          replyCount: 2,
          attachments: [
            { url: '/uploads/a.png', name: 'a.png', content_type: 'image/png', size: 10 },
            { url: 'https://f.example/plan.pdf', name: 'plan.pdf', content_type: 'application/pdf', size: 1536 },
            { url: 'javascript:alert(1)', name: 'bad', content_type: 'text/plain', size: 1 },
          ],
          embeds: [{ color: 0, font: 'display', titleSize: 'lg', bodySize: 'sm', title: 'Raid', url: 'javascript:x', description: '**RAID** line 1\nline 2' }],
        }}
        mine={false}
        canManage={false}
        onThread={() => {}}
      />,
    );
    expect(screen.getByText(en['message.replyFallback'])).toBeTruthy();
    expect(screen.getByText(en['message.roleFounder'])).toBeTruthy();
    expect(document.getElementById('msg-m1')).toBeTruthy();
    const file = document.querySelector('[data-attachment-file]') as HTMLAnchorElement;
    expect(file.textContent).toContain('2 KB');
    expect(file.rel).toBe('noopener noreferrer');
    expect(document.querySelectorAll('a[href^="javascript"]').length).toBe(0);
    const title = document.querySelector('[data-embed-title]') as HTMLElement;
    expect(title.tagName).toBe('DIV'); // the script address is not a link
    expect(title.style.fontSize).toBe('1.5rem');
    // The description is markdown, drawn like a message: bold, and a line break kept.
    const description = document.querySelector('[data-embed-description]') as HTMLElement;
    expect(description.querySelector('strong')?.textContent).toBe('RAID');
    expect(description.querySelector('br')).not.toBeNull();
    expect(description.textContent).not.toContain('**');
    expect(screen.getByText('2 replies')).toBeTruthy();
  });

  it("a blocked author's message is one line until clicked; one's own never is", () => {
    useBlockStore.getState().setBlocks([{ user_id: base.authorId, username: 'bo', display_name: 'Bo' }]);
    try {
      render(<MessageItem message={base} mine={false} canManage={false} />);
      const line = document.querySelector('[data-blocked]') as HTMLElement;
      expect(line.textContent).toBe(`${en['blocks.blockedMessage']} · ${en['blocks.clickToShow']}`);
      expect(document.querySelector('[data-body]')).toBeNull();
      fireEvent.click(line.querySelector('button')!);
      expect(document.querySelector('[data-blocked]')).toBeNull();
      expect(document.querySelector('[data-body]')).toBeTruthy();
      cleanup();
      render(<MessageItem message={base} mine canManage={false} />);
      expect(document.querySelector('[data-blocked]')).toBeNull();
    } finally {
      useBlockStore.getState().setBlocks([]);
    }
  });

  it('edits in place: only a changed, non-empty text is sent; Escape and Cancel send nothing', () => {
    const onEdit = vi.fn();
    render(<MessageItem message={base} mine canManage={false} onEdit={onEdit} onDelete={() => {}} />);
    const open = () => {
      fireEvent.pointerEnter(document.getElementById('msg-m1')!, { pointerType: 'mouse' });
      fireEvent.click(screen.getByRole('button', { name: en['message.more'] }));
      fireEvent.click(screen.getByRole('menuitem', { name: en['message.edit'] }));
      return screen.getByRole('textbox', { name: en['message.editPrompt'] }) as HTMLTextAreaElement;
    };
    const cases: [string, (box: HTMLTextAreaElement) => void][] = [
      ['unchanged, Enter', (box) => fireEvent.keyDown(box, { key: 'Enter' })],
      ['emptied, Enter', (box) => {
        fireEvent.change(box, { target: { value: '   ' } });
        fireEvent.keyDown(box, { key: 'Enter' });
      }],
      ['changed, Escape', (box) => {
        fireEvent.change(box, { target: { value: 'other' } });
        fireEvent.keyDown(box, { key: 'Escape' });
      }],
      ['changed, Cancel', (box) => {
        fireEvent.change(box, { target: { value: 'other' } });
        fireEvent.click(screen.getByRole('button', { name: en['common.cancel'] }));
      }],
    ];
    for (const [name, act] of cases) {
      const box = open();
      expect(box.value, name).toBe(base.body);
      act(box);
      expect(document.querySelector('[data-edit-form]'), name).toBeNull();
    }
    expect(onEdit).not.toHaveBeenCalled();
    const box = open();
    fireEvent.change(box, { target: { value: 'Hold the west gate\nand the bridge' } });
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true }); // a line break, not a save
    expect(onEdit).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: en['common.save'] }));
    expect(onEdit).toHaveBeenCalledWith(base, 'Hold the west gate\nand the bridge');
  });

  it('marks an edited message and a reply whose original is gone', () => {
    render(<MessageItem message={{ ...base, edited: true, replyToAuthor: 'ana', replyToBody: null, replyToId: 'm0', replyGone: true }} mine={false} canManage={false} />);
    expect(document.querySelector('[data-edited]')?.textContent).toBe(en['message.edited']);
    expect(document.querySelector('[data-reply-gone]')?.textContent).toBe(en['message.replyGone']);
    cleanup();
    render(<MessageItem message={base} mine={false} canManage={false} />);
    expect(document.querySelector('[data-edited]')).toBeNull();
  });

  it('asks before deleting, and Escape closes the menu', async () => {
    const onDelete = vi.fn();
    render(<MessageItem message={base} mine canManage={false} onDelete={onDelete} />);
    const more = () => {
      fireEvent.pointerEnter(document.getElementById('msg-m1')!, { pointerType: 'mouse' });
      fireEvent.click(screen.getByRole('button', { name: en['message.more'] }));
    };
    more();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    for (const answer of [false, true]) {
      more();
      fireEvent.click(screen.getByRole('menuitem', { name: en['message.delete'] }));
      const asked = useInPageDialogs.getState().queue[0];
      expect(asked?.kind === 'confirm' && asked.message).toBe(en['message.deleteConfirm']);
      expect(onDelete).not.toHaveBeenCalled();
      await act(async () => {
        if (asked?.kind === 'confirm') asked.resolve(answer);
        useInPageDialogs.getState().done(asked!.id);
      });
    }
    expect(onDelete).toHaveBeenCalledTimes(1);
  });

  it('hides pin for non-managers and delete for other people’s messages', () => {
    render(<MessageItem message={base} mine={false} canManage={false} onPin={() => {}} onDelete={() => {}} onEdit={() => {}} />);
    fireEvent.pointerEnter(document.getElementById('msg-m1')!, { pointerType: 'mouse' });
    expect(screen.queryByRole('button', { name: en['message.pin'] })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: en['message.more'] }));
    expect(screen.queryByRole('menuitem', { name: en['message.delete'] })).toBeNull();
    expect(screen.queryByRole('menuitem', { name: en['message.edit'] })).toBeNull();
  });

  it('a reaction pill and the quick palette call react', () => {
    const onReact = vi.fn();
    render(<MessageItem message={{ ...base, reactions: [{ emoji: '🔥', count: 2, reacted: true }] }} mine={false} canManage={false} onReact={onReact} />);
    fireEvent.click(screen.getByText('🔥').closest('button')!);
    fireEvent.click(screen.getByRole('button', { name: en['reactions.addReaction'] }));
    fireEvent.click(screen.getByRole('button', { name: '⚔️' }));
    expect(onReact.mock.calls.map((c) => c[1])).toEqual(['🔥', '⚔️']);
    expect(document.querySelector('[data-palette]')).toBeNull();
  });

  it('text already in the target language: nothing extra automatically, a note when asked', async () => {
    useTranslationTargetStore.getState().setTarget('en');
    render(<MessageItem message={base} mine={false} canManage={false} />);
    await act(async () => {});
    expect(document.querySelector('[data-translation]')).toBeNull();
    fireEvent.pointerEnter(document.getElementById('msg-m1')!, { pointerType: 'mouse' });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: en['message.translate'] }));
    });
    expect(screen.getByText('Already in your language.')).toBeTruthy();
    expect(fetchCalls.length).toBe(1); // the memo answered the request
  });

  it('a plain message with no target: the translate action shows "Already in your language."', async () => {
    vi.stubGlobal('navigator', { language: 'en-GB' });
    render(<MessageItem message={base} mine={false} canManage={false} />);
    fireEvent.pointerEnter(document.getElementById('msg-m1')!, { pointerType: 'mouse' });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: en['message.translate'] }));
    });
    expect(screen.getByText('Already in your language.')).toBeTruthy();
  });

  it('without a translator on the server, plain messages offer no translation and ask nothing', async () => {
    useServerConfigStore.setState({ config: { translator: false, voice: true, single_connection: false } });
    useTranslationTargetStore.getState().setTarget('de');
    try {
      render(<MessageItem message={base} mine={false} canManage={false} />);
      fireEvent.pointerEnter(document.getElementById('msg-m1')!, { pointerType: 'mouse' });
      expect(screen.queryByRole('button', { name: en['message.translate'] })).toBeNull();
      cleanup();
      // Encrypted text never needed the server: the action stays and says what this device can do.
      render(<MessageItem message={{ ...base, ciphertext: 'AAAA' }} mine={false} canManage={false} />);
      fireEvent.pointerEnter(document.getElementById('msg-m1')!, { pointerType: 'mouse' });
      expect(screen.getByRole('button', { name: en['message.translate'] })).toBeTruthy();
      await act(async () => {});
      expect(fetchCalls.length).toBe(0);
    } finally {
      useServerConfigStore.setState({ config: null });
      useTranslationTargetStore.getState().setTarget('');
    }
  });
});

describe('translateMessage', () => {
  it('memoises per target and text, failures included, and never sends encrypted text', async () => {
    expect(await translateMessage('   ', 'de', false)).toBeNull();
    expect(await translateMessage('Bonjour', '', false)).toBeNull();
    await translateMessage('Hold', 'de', false);
    await translateMessage('Hold', 'de', false);
    expect(fetchCalls.length).toBe(1);
    expect(await translateMessage('Hold', 'de', true)).toBeNull(); // no on-device facility
    expect(fetchCalls.length).toBe(1);
  });

  it('on-device: detector made once, translators cached per pair, unavailable pairs give nothing', async () => {
    let detectors = 0;
    const created: string[] = [];
    const facility: OnDeviceFacility = {
      createDetector: async () => {
        detectors++;
        return { detect: async (t: string) => [{ detectedLanguage: t.startsWith('Hola') ? 'es' : t.startsWith('??') ? 'und' : 'fr' }] };
      },
      availability: async (s) => (s === 'fr' ? 'available' : 'unavailable'),
      createTranslator: async (s, d) => {
        created.push(`${s}->${d}`);
        return { translate: async (x: string) => `[${d}] ${x}` };
      },
    };
    resetTranslationForTests(facility);
    expect(await translateMessage('Salut', 'en', true)).toEqual({ text: '[en] Salut', source: 'fr' });
    expect(await translateMessage('Bonsoir', 'en', true)).toEqual({ text: '[en] Bonsoir', source: 'fr' });
    expect(await translateMessage('Hola', 'en', true)).toBeNull();
    expect(await translateMessage('???', 'en', true)).toBeNull();
    expect(await translateMessage('Salut', 'fr', true)).toBeNull();
    expect(detectors).toBe(1);
    expect(created).toEqual(['fr->en']);
    expect(fetchCalls).toEqual([]);
  });
});

describe('touch devices', () => {
  it('the actions button shows the toolbar and a toolbar click hides it again', () => {
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: q === '(hover: none)' }));
    const onReply = vi.fn();
    render(<MessageItem message={base} mine={false} canManage={false} onReply={onReply} />);
    expect(document.querySelector('[data-toolbar]')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: en['message.actions'] }));
    fireEvent.click(screen.getByRole('button', { name: en['message.reply'] }));
    expect(onReply).toHaveBeenCalledOnce();
    expect(document.querySelector('[data-toolbar]')).toBeNull();
  });
});

describe('encrypted text', () => {
  it('a message that came as ciphertext is never sent to the server translator, even in a plain active channel', async () => {
    useTranslationTargetStore.getState().setTarget('de');
    render(<MessageItem message={{ ...base, ciphertext: 'Y3Q=' }} mine={false} canManage={false} />);
    await act(async () => {});
    fireEvent.pointerEnter(document.getElementById('msg-m1')!, { pointerType: 'mouse' });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: en['message.translate'] }));
    });
    expect(fetchCalls).toEqual([]);
    expect(screen.getByText(en['message.e2eeTranslateUnsupported'])).toBeTruthy();
  });
});
