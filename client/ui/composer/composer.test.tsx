// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { storeSession, useEmojiStore, useReplyStore } from '../../core';
import en from '../../core/i18n/en.json';
import { useInPageDialogs } from '../common/inPageDialog';
import { Composer } from './Composer';
import { buildEmbed, EMPTY_EMBED_DRAFT, gifRequestUrl, insertToken, parseGifAnswer } from './logic';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
});
beforeEach(() => {
  useReplyStore.getState().setReplyTo(null);
  useEmojiStore.getState().setEmoji([{ id: 'e1', name: 'wolf', url: 'https://cdn.example/wolf.png' }]);
});

describe('rules', () => {
  it.each([
    ['', '🔥', '🔥'],
    ['charge', '🔥', 'charge 🔥'],
    ['charge ', ':wolf:', 'charge  :wolf:'],
  ])('insert into %j', (text, token, want) => expect(insertToken(text, token)).toBe(want));

  it.each([
    [{ image: ' https://x.example/a.png ' }, { image: 'https://x.example/a.png' }],
    [{ title: ' Raid ', footer: '  ' }, { title: 'Raid' }],
    [{ description: 'Bring potions', url: 'https://x.example' }, { description: 'Bring potions', url: 'https://x.example' }],
    [{ footer: 'only a footer' }, null],
    [{ url: 'https://x.example', title: '   ' }, null],
  ])('embed from %j', (fields, want) => {
    const e = buildEmbed({ ...EMPTY_EMBED_DRAFT, ...fields });
    expect(e).toEqual(want && { color: 65439, font: 'sans', titleSize: 'md', bodySize: 'md', ...want });
  });

  it('GIF requests and answers', () => {
    expect(gifRequestUrl('  wolf pack&x ', 'https://g.example', 'k')).toBe(
      'https://g.example/v1/gifs/search?api_key=k&q=wolf%20pack%26x&limit=24&rating=pg-13',
    );
    expect(gifRequestUrl(' ', 'https://g.example', 'k')).toBe('https://g.example/v1/gifs/trending?api_key=k&limit=24&rating=pg-13');
    const u = (url: string) => ({ url });
    expect(
      parseGifAnswer({
        data: [
          { id: 'a', images: { fixed_height_small: u('https://g/a-s.gif'), fixed_height: u('https://g/a.gif') } },
          { id: 'b', images: { fixed_height: u('https://g/b.gif') } },
          { id: 'c', images: { fixed_height_small: u('https://g/c-s.gif'), original: u('https://g/c.gif') } },
          { id: 'd', images: { fixed_height_small: u('https://g/d-s.gif') } },
          { images: { fixed_height: u('https://g/e.gif') } },
          { id: 'f', images: { fixed_height: u('javascript:alert(1)') } },
        ],
      }),
    ).toEqual([
      { id: 'a', preview: 'https://g/a-s.gif', full: 'https://g/a.gif' },
      { id: 'b', preview: 'https://g/b.gif', full: 'https://g/b.gif' },
      { id: 'c', preview: 'https://g/c-s.gif', full: 'https://g/c.gif' },
    ]);
    expect(parseGifAnswer({ data: 'x' })).toEqual([]);
  });
});

const input = () => document.querySelector('[data-composer-input]') as HTMLInputElement;
const type = (v: string) => fireEvent.change(input(), { target: { value: v } });
const enter = (shiftKey = false) => fireEvent.keyDown(input(), { key: 'Enter', shiftKey });

describe('Composer', () => {
  it('Enter sends the trimmed text, Shift+Enter and an empty line send nothing', () => {
    const onSend = vi.fn();
    render(<Composer channelName="war-room" encrypted={false} onSend={onSend} />);
    expect(input().placeholder).toBe('Message #war-room');
    enter();
    type('  hold  ');
    enter(true);
    expect(onSend).not.toHaveBeenCalled();
    enter();
    expect(onSend).toHaveBeenCalledWith('hold', [], []);
    expect(input().value).toBe('');
  });

  it('gives the text back when the host reports that nothing went out', async () => {
    render(<Composer channelName="c" encrypted onSend={async () => false} />);
    type('secret');
    await act(async () => enter());
    expect(input().value).toBe('secret');
  });

  it('the emoji picker inserts quick and server emoji and stays open', () => {
    render(<Composer channelName="c" encrypted={false} onSend={() => {}} />);
    type('charge');
    fireEvent.click(screen.getByRole('button', { name: en['composer.emoji'] }));
    fireEvent.click(screen.getByRole('button', { name: '⚔️' }));
    fireEvent.click(screen.getByTitle(':wolf:'));
    expect(input().value).toBe('charge ⚔️ :wolf:');
    expect(document.querySelector('[data-emoji-picker]')).toBeTruthy();
  });

  it('in an encrypted channel only the emoji button is offered', () => {
    render(<Composer channelName="c" encrypted onSend={() => {}} />);
    for (const k of ['composer.attachFile', 'composer.uploadImage', 'composer.gif', 'composer.richEmbed'] as const) {
      expect(screen.queryByRole('button', { name: en[k] })).toBeNull();
    }
    expect(screen.getByRole('button', { name: en['composer.emoji'] })).toBeTruthy();
  });

  it('the reply banner comes from the reply store and its clear button empties it', () => {
    useReplyStore.getState().setReplyTo({ id: 'm9', authorName: 'Ana', body: 'go **now**' } as never);
    render(<Composer channelName="c" encrypted={false} onSend={() => {}} />);
    expect(document.querySelector('[data-reply-banner]')!.textContent).toContain('go now');
    fireEvent.click(screen.getByRole('button', { name: en['common.close'] }));
    expect(useReplyStore.getState().replyTo).toBeNull();
  });

  it('uploads one at a time with the image flag only from the image button; a failure stops the rest', async () => {
    storeSession('a.b.c', 'r');
    const seen: string[] = [];
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      const f = (init.body as FormData).get('file') as File;
      seen.push(new URL(url).search + ' ' + f.name);
      if (f.name === 'bad.txt') return new Response(JSON.stringify({ error: 'file too large' }), { status: 413 });
      return new Response(JSON.stringify({ url: '/uploads/' + f.name, name: f.name, content_type: f.type, size: f.size }));
    });
    useInPageDialogs.setState({ queue: [] });
    const onSend = vi.fn();
    render(<Composer channelName="c" encrypted={false} onSend={onSend} />);
    const file = (n: string, type: string) => new File(['x'], n, { type });
    const image = document.querySelector('[data-input="image"]') as HTMLInputElement;
    const any = document.querySelector('[data-input="file"]') as HTMLInputElement;
    await act(async () => {
      fireEvent.change(image, { target: { files: [file('a.png', 'image/png')] } });
    });
    await act(async () => {
      fireEvent.change(any, { target: { files: [file('b.png', 'image/png'), file('bad.txt', 'text/plain'), file('c.txt', 'text/plain')] } });
    });
    expect(seen).toEqual(['?image=1 a.png', ' b.png', ' bad.txt']);
    expect(useInPageDialogs.getState().queue.map((r) => r.message)).toEqual(['file too large']);
    enter();
    expect(onSend.mock.calls[0][1].map((a: { name: string }) => a.name)).toEqual(['a.png', 'b.png']);
  });

  it('the embed builder refuses an embed without content and adds one with only an image', () => {
    useInPageDialogs.setState({ queue: [] });
    const onSend = vi.fn();
    render(<Composer channelName="c" encrypted={false} onSend={onSend} />);
    fireEvent.click(screen.getByRole('button', { name: en['composer.richEmbed'] }));
    fireEvent.change(screen.getByPlaceholderText(en['embed.footerPlaceholder']), { target: { value: 'footer' } });
    fireEvent.click(screen.getByRole('button', { name: en['embed.addButton'] }));
    expect(useInPageDialogs.getState().queue.map((r) => r.message)).toEqual([en['embed.needContentAlert']]);
    fireEvent.change(screen.getByPlaceholderText(en['embed.imageUrlPlaceholder']), { target: { value: 'https://x.example/i.png' } });
    fireEvent.click(screen.getByRole('button', { name: en['embed.swatchGold'] }));
    fireEvent.click(screen.getByRole('button', { name: en['embed.addButton'] }));
    expect(document.querySelector('[data-dialog="embed"]')).toBeNull();
    enter();
    expect(onSend).toHaveBeenCalledWith('', [], [
      { color: 0xffd700, font: 'sans', titleSize: 'md', bodySize: 'md', image: 'https://x.example/i.png', footer: 'footer' },
    ]);
  });

  it('the GIF picker is offered only when the bundle has a GIF service key', () => {
    vi.stubEnv('VITE_GIF_KEY', '');
    render(<Composer channelName="c" encrypted={false} onSend={() => {}} />);
    expect(screen.queryByRole('button', { name: en['composer.gif'] })).toBeNull();
    expect(screen.getByRole('button', { name: en['composer.richEmbed'] })).toBeTruthy();
  });

  it('the GIF picker waits 350 ms, drops stale answers and adds the pick as gif.gif', async () => {
    vi.stubEnv('VITE_GIF_KEY', 'k');
    vi.useFakeTimers({ shouldAdvanceTime: false });
    const asked: string[] = [];
    const waiting: ((r: Response) => void)[] = [];
    vi.stubGlobal('fetch', (url: string) => {
      asked.push(new URL(url).pathname + ' ' + (new URL(url).searchParams.get('q') ?? ''));
      return new Promise<Response>((ok) => waiting.push(ok));
    });
    const onSend = vi.fn();
    render(<Composer channelName="c" encrypted={false} onSend={onSend} />);
    fireEvent.click(screen.getByRole('button', { name: en['composer.gif'] }));
    expect(screen.getByText(en['gif.loading'])).toBeTruthy();
    const search = screen.getByPlaceholderText(en['gif.searchPlaceholder']);
    await act(async () => vi.advanceTimersByTime(200));
    fireEvent.change(search, { target: { value: 'wo' } });
    await act(async () => vi.advanceTimersByTime(349));
    expect(asked).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(asked).toEqual(['/v1/gifs/search wo']);
    fireEvent.change(search, { target: { value: 'wolf' } });
    const answer = (id: string) =>
      new Response(JSON.stringify({ data: [{ id, images: { fixed_height: { url: `https://g.example/${id}.gif` } } }] }));
    await act(async () => waiting[0](answer('stale')));
    expect(document.querySelector('[data-gif]')).toBeNull();
    await act(async () => vi.advanceTimersByTime(350));
    await act(async () => waiting[1](answer('fresh')));
    fireEvent.click(document.querySelector('[data-gif="fresh"]')!);
    expect(document.querySelector('[data-dialog="gif"]')).toBeNull();
    enter();
    expect(onSend).toHaveBeenCalledWith('', [{ url: 'https://g.example/fresh.gif', name: 'gif.gif', content_type: 'image/gif', size: 0 }], []);
  });
});
