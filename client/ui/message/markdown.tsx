// Message text as chat markdown: bold, italic, strike, inline code and code blocks, quotes,
// spoilers, links and the server's own emoji. markdown-it reads the text with raw HTML off; its
// tokens are walked into React elements here, so nothing a user writes is ever injected as HTML,
// and only web addresses become links (opened outside the app by the host's navigation rules).
import MarkdownIt from 'markdown-it';
import type StateInline from 'markdown-it/lib/rules_inline/state_inline.mjs';
import type Token from 'markdown-it/lib/token.mjs';
import { Fragment, useState, type ReactNode } from 'react';
import { safeUrl } from './format';

interface Env {
  emoji: Readonly<Record<string, string>>;
}

const PIPE = 0x7c;
const COLON = 0x3a;
const EMOJI_NAME = /^:([a-z0-9_]{2,32}):/;

// The characters at which the plain-text rule stops so that another rule may start there: the
// parser's own set plus "|" for spoilers.
const STOPS = new Set('\n!#$%&*+-:<=>@[\\]^_`{}~|'.split('').map((c) => c.charCodeAt(0)));

function text(state: StateInline, silent: boolean): boolean {
  let pos = state.pos;
  while (pos < state.posMax && !STOPS.has(state.src.charCodeAt(pos))) pos++;
  if (pos === state.pos) return false;
  if (!silent) state.pending += state.src.slice(state.pos, pos);
  state.pos = pos;
  return true;
}

/** `||hidden||`: the text between is read as markdown of its own and shown only when clicked. */
function spoiler(state: StateInline, silent: boolean): boolean {
  const start = state.pos;
  if (state.src.charCodeAt(start) !== PIPE || state.src.charCodeAt(start + 1) !== PIPE) return false;
  const end = state.src.indexOf('||', start + 2);
  if (end < 0 || end > state.posMax - 2 || end === start + 2) return false;
  if (!silent) {
    const max = state.posMax;
    state.push('spoiler_open', 'span', 1);
    state.pos = start + 2;
    state.posMax = end;
    state.md.inline.tokenize(state);
    state.push('spoiler_close', 'span', -1);
    state.posMax = max;
  }
  state.pos = end + 2;
  return true;
}

/** `:name:` of one of the server's emoji; any other colon run stays text. */
function customEmoji(state: StateInline, silent: boolean): boolean {
  if (state.src.charCodeAt(state.pos) !== COLON) return false;
  const m = EMOJI_NAME.exec(state.src.slice(state.pos, Math.min(state.posMax, state.pos + 35)));
  if (!m) return false;
  const emoji = (state.env as Env).emoji;
  // Own keys only: a name such as "constructor" must not find something inherited.
  const url = Object.prototype.hasOwnProperty.call(emoji, m[1]) ? safeUrl(emoji[m[1]]) : null;
  if (!url) return false;
  if (!silent) {
    const token = state.push('custom_emoji', 'img', 0);
    token.content = m[0];
    token.attrSet('src', url);
  }
  state.pos += m[0].length;
  return true;
}

function makeParser(): MarkdownIt {
  const md = new MarkdownIt('zero', { html: false, linkify: true, breaks: true });
  md.enable(['blockquote', 'fence', 'emphasis', 'strikethrough', 'backticks', 'link', 'linkify', 'autolink', 'newline', 'escape']);
  md.inline.ruler.at('text', text);
  md.inline.ruler.before('emphasis', 'spoiler', spoiler);
  md.inline.ruler.before('emphasis', 'custom_emoji', customEmoji);
  // Addresses without a scheme ("example.com") stay text; only what was written as a link links.
  md.linkify.set({ fuzzyLink: false, fuzzyEmail: false });
  return md;
}

let parser: MarkdownIt | null = null;

// The parser drops whatever lies deeper than its nesting limit; quotes deeper than this are
// drawn at this depth instead, so no text is lost.
const DEEPEST_QUOTE = /^((?:[ \t]*>){16})(?:[ \t]*>)+/gm;

/** The link a message may carry: an absolute web address, nothing else (no scripts, data or files). */
export function messageLink(href: string | null): string | null {
  if (!href || !/^https?:\/\//i.test(href.trim())) return null;
  return safeUrl(href);
}

function Spoiler({ children }: { children: ReactNode }) {
  const [shown, setShown] = useState(false);
  return (
    <span
      data-spoiler={shown ? 'shown' : 'hidden'}
      role={shown ? undefined : 'button'}
      tabIndex={shown ? undefined : 0}
      onClick={() => setShown(true)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          setShown(true);
        }
      }}
      className={'rounded px-0.5 ' + (shown ? 'bg-white/10' : 'cursor-pointer select-none bg-ink text-transparent [&_*]:invisible')}
    >
      {children}
    </span>
  );
}

interface Node {
  open: Token | null;
  kids: ReactNode[];
}

/** Walks a flat token list (opening and closing pairs) into elements. */
function walk(tokens: readonly Token[], key: { n: number }): ReactNode[] {
  const root: Node = { open: null, kids: [] };
  const stack: Node[] = [root];
  const top = () => stack[stack.length - 1];
  for (const t of tokens) {
    if (t.nesting === 1) {
      stack.push({ open: t, kids: [] });
      continue;
    }
    if (t.nesting === -1) {
      if (stack.length === 1) continue; // a closing token without its opening: ignored
      const node = stack.pop()!;
      top().kids.push(element(node, key.n++));
      continue;
    }
    top().kids.push(leaf(t, key));
  }
  // Anything left open (never from the parser, but cheap to make safe) is closed here.
  while (stack.length > 1) {
    const node = stack.pop()!;
    top().kids.push(element(node, key.n++));
  }
  return root.kids;
}

function leaf(t: Token, key: { n: number }): ReactNode {
  const k = key.n++;
  switch (t.type) {
    case 'inline':
      return <Fragment key={k}>{walk(t.children ?? [], key)}</Fragment>;
    case 'text':
      return t.content;
    case 'softbreak':
    case 'hardbreak':
      return <br key={k} />;
    case 'code_inline':
      return (
        <code key={k} data-md="code" className="rounded bg-black/40 px-1 py-0.5 font-mono text-[0.9em]">
          {t.content}
        </code>
      );
    case 'fence':
    case 'code_block':
      return (
        <pre key={k} data-md="codeblock" className="my-1 max-w-full overflow-x-auto rounded-md border border-line bg-black/40 p-2 font-mono text-[0.9em] leading-snug">
          <code>{t.content.replace(/\n$/, '')}</code>
        </pre>
      );
    case 'custom_emoji':
      return (
        <img
          key={k}
          src={t.attrGet('src') ?? ''}
          alt={t.content}
          title={t.content}
          className="inline-block h-[1em] w-auto align-[-0.15em]"
          draggable={false}
        />
      );
    default:
      // Raw HTML is off, so this is never markup; whatever it is, it is shown as the text it was.
      return t.content;
  }
}

function element(node: Node, k: number): ReactNode {
  const t = node.open!;
  const kids = node.kids;
  switch (t.type) {
    case 'paragraph_open':
      return (
        <p key={k} className="[&+*]:mt-1">
          {kids}
        </p>
      );
    case 'blockquote_open':
      return (
        <blockquote key={k} data-md="quote" className="my-0.5 border-l-[3px] border-mute/60 pl-2 text-ink/85">
          {kids}
        </blockquote>
      );
    case 'strong_open':
      return (
        <strong key={k} className="font-semibold text-emerald">
          {kids}
        </strong>
      );
    case 'em_open':
      return <em key={k}>{kids}</em>;
    case 's_open':
      return <s key={k}>{kids}</s>;
    case 'spoiler_open':
      return <Spoiler key={k}>{kids}</Spoiler>;
    case 'link_open': {
      const href = messageLink(t.attrGet('href'));
      if (!href) return <span key={k}>{kids}</span>;
      return (
        <a key={k} href={href} target="_blank" rel="noopener noreferrer nofollow" className="text-cyber underline-offset-2 hover:underline">
          {kids}
        </a>
      );
    }
    default:
      return <span key={k}>{kids}</span>;
  }
}

/** A message body as elements; `emoji` maps the server's emoji names to their pictures. */
export function renderMarkdown(body: string, emoji: Readonly<Record<string, string>>): ReactNode[] {
  parser ??= makeParser();
  const env: Env = { emoji };
  return walk(parser.parse(body.replace(DEEPEST_QUOTE, '$1'), env), { n: 0 });
}

/** One line of markdown (a title): emphasis, code, spoilers and links, without paragraphs or blocks. */
export function renderInlineMarkdown(text: string, emoji: Readonly<Record<string, string>>): ReactNode[] {
  parser ??= makeParser();
  const env: Env = { emoji };
  return walk(parser.parseInline(text, env), { n: 0 });
}

export function FormattedBody({ body, emoji }: { body: string; emoji: Readonly<Record<string, string>> }) {
  return <>{renderMarkdown(body, emoji)}</>;
}
