// @vitest-environment jsdom
import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { FormattedBody, messageLink, renderInlineMarkdown } from './markdown';

const EMOJI = { sword: 'https://cdn.example/sword.png', shield_2: '/uploads/shield.png', evil: 'javascript:alert(1)' };

afterEach(cleanup);

/** The drawn markup without styling, so the rows read as structure. */
function shape(body: string): string {
  const { container } = render(<FormattedBody body={body} emoji={EMOJI} />);
  const html = container.innerHTML
    .replace(/ class="[^"]*"/g, '')
    .replace(/ (draggable|title|tabindex|role|rel|target)="[^"]*"/g, '');
  cleanup();
  return html;
}

describe('message markdown', () => {
  it.each([
    ['plain text', 'hold the gate', '<p>hold the gate</p>'],
    ['bold', '**charge** now', '<p><strong>charge</strong> now</p>'],
    ['italic both ways', '_left_ and *right*', '<p><em>left</em> and <em>right</em></p>'],
    ['strike', '~~retreat~~', '<p><s>retreat</s></p>'],
    ['inline code keeps its markers literal', '`**x** :sword:`', '<p><code data-md="code">**x** :sword:</code></p>'],
    ['code block', '```js\nlet a = 1 < 2;\n```', '<pre data-md="codeblock"><code>let a = 1 &lt; 2;</code></pre>'],
    ['quote', '> at dawn\nthey come', '<blockquote data-md="quote"><p>at dawn<br>they come</p></blockquote>'],
    ['line breaks are kept', 'a\nb', '<p>a<br>b</p>'],
    ['spoiler', 'the boss is ||a dragon||', '<p>the boss is <span data-spoiler="hidden">a dragon</span></p>'],
    ['markdown inside a spoiler', '||**big**||', '<p><span data-spoiler="hidden"><strong>big</strong></span></p>'],
    ['a written link', '[map](https://maps.example/keep)', '<p><a href="https://maps.example/keep">map</a></p>'],
    ['a bare address links', 'see https://x.example/a?b=1 now', '<p>see <a href="https://x.example/a?b=1">https://x.example/a?b=1</a> now</p>'],
    ['an address without a scheme stays text', 'see example.com', '<p>see example.com</p>'],
    ['emoji of the server', '**charge** :sword:', '<p><strong>charge</strong> <img alt=":sword:" src="https://cdn.example/sword.png"></p>'],
    ['unknown, capitalised or half emoji names stay text', 'hold :Sword: and :sword and :unknown: :x:', '<p>hold :Sword: and :sword and :unknown: :x:</p>'],
    ['inherited names are no emoji', ':constructor: :toString:', '<p>:constructor: :toString:</p>'],
    ['unbalanced markers stay text', '** a*b ** and ||open', '<p>** a*b ** and ||open</p>'],
  ])('%s', (_name, body, want) => {
    expect(shape(body)).toBe(want);
  });

  it.each([
    ['a script link', '[x](javascript:alert(1))'],
    ['a script link, disguised', '[x](JaVaScRiPt:alert(1)) [y](java\tscript:alert(1)) [z](%6Aavascript:alert(1))'],
    ['a data link', '[x](data:text/html;base64,PHNjcmlwdD4=)'],
    ['a file link', '[x](file:///etc/passwd)'],
    ['a relative link', '[x](/api/servers) [y](//evil.example/)'],
    ['an autolink to a script', '<javascript:alert(1)>'],
    ['raw html', '<img src=x onerror="alert(1)"><script>alert(1)</script><a href="javascript:alert(1)">x</a>'],
    ['an html block', '<div onclick="alert(1)">\n\nhi\n</div>'],
    ['an emoji whose picture is a script', ':evil:'],
    ['a picture written as markdown', '![x](https://x.example/a.png)'],
  ])('hostile: %s draws no markup of its own', (_name, body) => {
    const { container } = render(<FormattedBody body={body} emoji={EMOJI} />);
    expect(container.querySelectorAll('script, img, iframe, div').length).toBe(0);
    for (const a of container.querySelectorAll('a')) expect(a.getAttribute('href')).toMatch(/^https?:\/\//);
    for (const el of container.querySelectorAll('*')) {
      for (const attr of el.getAttributeNames()) expect(attr.startsWith('on')).toBe(false);
    }
    // What was written is still there to read, as text.
    expect(container.textContent?.length).toBeGreaterThan(0);
  });

  it('nested and piled-up spoilers and markers never throw and keep the text', () => {
    const rows: [string, string][] = [
      ['||a ||b|| c||', 'c'],
      ['||'.repeat(2000), '||'],
      ['**'.repeat(3000), '**'],
      ['> '.repeat(500) + 'deep', 'deep'], // deeper than the parser nests
      ['a' + '`'.repeat(4000), '``'],
      ['['.repeat(2000) + 'x' + ']'.repeat(2000), 'x'],
    ];
    for (const [body, kept] of rows) {
      const { container } = render(<FormattedBody body={body} emoji={EMOJI} />);
      expect(container.textContent).toContain(kept);
      cleanup();
    }
  });

  it('a spoiler shows its text when clicked or on Enter', () => {
    const { container } = render(<FormattedBody body={'||one|| ||two||'} emoji={EMOJI} />);
    const [a, b] = container.querySelectorAll('[data-spoiler]');
    fireEvent.click(a);
    fireEvent.keyDown(b, { key: 'Enter' });
    expect([a.getAttribute('data-spoiler'), b.getAttribute('data-spoiler')]).toEqual(['shown', 'shown']);
  });

  it('an uploaded emoji picture is fetched from the server', () => {
    const { container } = render(<FormattedBody body=":shield_2:" emoji={EMOJI} />);
    expect(container.querySelector('img')?.getAttribute('src')).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/uploads\/shield\.png$/);
  });

  it.each([
    ['https://a.example/x', 'https://a.example/x'],
    ['HTTP://A.example', 'http://a.example/'],
    ['/uploads/a.png', null],
    ['javascript:alert(1)', null],
    [null, null],
  ])('messageLink(%j) = %j', (href, want) => {
    expect(messageLink(href)).toBe(want);
  });
});

describe('inline markdown', () => {
  it('draws emphasis in one line, without a paragraph around it', () => {
    const { container } = render(<>{renderInlineMarkdown('Storm **the** _keep_', {})}</>);
    expect(container.querySelector('p')).toBeNull();
    expect(container.querySelector('strong')?.textContent).toBe('the');
    expect(container.querySelector('em')?.textContent).toBe('keep');
    expect(container.textContent).toBe('Storm the keep');
  });
});
