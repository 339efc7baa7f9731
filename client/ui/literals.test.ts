// Every text a user reads comes from the catalogues: this walks the client's sources and fails on
// words written straight into them: as JSX text, in the props a user reads (titles, placeholders,
// labels read aloud, picture texts), in what is handed to an error line, notice or dialog, in
// labels and descriptions of option tables, and in any sentence written as a string.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const CLIENT = new URL('..', import.meta.url).pathname;
// Not screens' code: the catalogues themselves, the MLS engine's sources and test helpers.
const SKIP_DIRS = new Set(['i18n', 'mls', 'testing', 'node_modules']);
const READ_PROPS = new Set(['title', 'placeholder', 'aria-label', 'aria-description', 'aria-valuetext', 'alt', 'label', 'hint', 'description']);
// Setters and dialogs whose argument is put in front of the user as it is.
const SHOWN_CALLS = new Set(['setError', 'setNotice', 'setStatus', 'setMessage', 'setWarning', 'setResult', 'alert', 'confirm', 'prompt', 'alertDialog', 'confirmDialog', 'promptDialog', 'toast', 'notify']);
// Option tables: { label: ..., description: ... } entries are drawn in menus and lists.
const TABLE_PROPS = new Set(['label', 'title', 'description', 'placeholder', 'hint', 'footer']);
// Not language: the product's name, units, notations and proper names that read the same everywhere.
const ALLOWED = new Set(['TARNHOLM', 'Tarnholm', 'GIF', 'px', ':name:', 'https://…', 'Rajdhani', 'AFK']);
const WORDS = /\p{L}{2,}/u;
// A sentence or a phrase of several words: "Camera isn't available here.", "Post Announcements".
const PROSE = /^\p{Lu}\p{Ll}+[\p{L}'’]*(\s+\S+)+$|^\p{Lu}\p{Ll}+[.!?…]$/u;
// A catalogue key such as "settings.title" is what a table should hold.
const KEY = /^[a-z][A-Za-z0-9]*(\.[A-Za-z0-9_]+)+$/;

function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (!SKIP_DIRS.has(name)) sources(path, out);
    } else if (/\.tsx?$/.test(path) && !/\.(test|d)\.tsx?$/.test(path)) out.push(path);
  }
  return out;
}

/** "file:line: text" for each literal a user would read. */
export function literalsIn(file: string, source: string): string[] {
  const sf = ts.createSourceFile(file, source, ts.ScriptTarget.Latest, true, file.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found: string[] = [];
  const seen = new Set<ts.Node>();
  const note = (node: ts.Node, text: string) => {
    const t = text.replace(/\s+/g, ' ').trim();
    if (seen.has(node) || !WORDS.test(t) || ALLOWED.has(t)) return;
    seen.add(node);
    found.push(`${file}:${sf.getLineAndCharacterOfPosition(node.getStart()).line + 1}: ${t}`);
  };
  const shown = (e: ts.Expression): void => {
    if (ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e)) note(e, e.text);
    else if (ts.isTemplateExpression(e)) note(e, [e.head.text, ...e.templateSpans.map((s) => s.literal.text)].join(' '));
    else if (ts.isParenthesizedExpression(e)) shown(e.expression);
    else if (ts.isConditionalExpression(e)) {
      shown(e.whenTrue);
      shown(e.whenFalse);
    } else if (ts.isBinaryExpression(e) && e.operatorToken.kind === ts.SyntaxKind.PlusToken) {
      shown(e.left);
      shown(e.right);
    } else if (ts.isBinaryExpression(e) && (e.operatorToken.kind === ts.SyntaxKind.BarBarToken || e.operatorToken.kind === ts.SyntaxKind.QuestionQuestionToken)) shown(e.right);
  };
  const calleeName = (e: ts.Expression) => (ts.isIdentifier(e) ? e.text : ts.isPropertyAccessExpression(e) ? e.name.text : '');
  const visit = (node: ts.Node) => {
    // Imports, and what only a developer reads in the console, are not on screen.
    if (ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) return;
    if (ts.isCallExpression(node) && ts.isPropertyAccessExpression(node.expression) && ts.isIdentifier(node.expression.expression) && node.expression.expression.text === 'console') return;
    if (ts.isJsxText(node)) note(node, node.getText());
    // {'text'}, {cond ? 'a' : 'b'}, {'a' + x}: strings that are drawn as they are
    if (ts.isJsxExpression(node) && node.expression && !ts.isJsxAttribute(node.parent)) shown(node.expression);
    if (ts.isJsxAttribute(node) && READ_PROPS.has(node.name.getText()) && node.initializer) {
      const init = node.initializer;
      const expr = ts.isJsxExpression(init) ? init.expression : init;
      if (expr) shown(expr);
    }
    if (ts.isCallExpression(node) && SHOWN_CALLS.has(calleeName(node.expression))) node.arguments.forEach(shown);
    if (ts.isPropertyAssignment(node) && TABLE_PROPS.has(node.name.getText()) && (ts.isStringLiteral(node.initializer) || ts.isNoSubstitutionTemplateLiteral(node.initializer))) {
      const v = node.initializer.text;
      // a lower-case word such as 'main' names a thing in code; a key is what a table should hold
      if (!KEY.test(v) && /\p{Lu}|\s/u.test(v)) note(node.initializer, v);
    }
    if ((ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) && PROSE.test(node.text.trim())) note(node, node.text);
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return found;
}

describe('texts on screen', () => {
  it.each<{ case: string; source: string; found: string[] }>([
    {
      case: 'JSX text and the props a user reads',
      source: `const a = <div className="flex" data-x="y" title="Close it">{t('k')} Hello <b>x</b> · 3 <i aria-label={'Mute'} /> {'{'} {busy ? 'Wait' : t('go')} {'#' + n + ' sent'} {room ?? 'Voice'} {x === 'open' ? 1 : 2}</div>;`,
      found: ['Close it', 'Hello', 'Mute', 'Wait', 'sent', 'Voice'],
    },
    { case: 'a template in a prop', source: 'const a = <button title={`Volume — ${v}%`} aria-label={on ? `Mute ${n}` : t("x")} />;', found: ['Volume — %', 'Mute'] },
    { case: 'an error line and a dialog', source: "setError('Could not save'); if (!window.confirm('Sure?')) return; setStatus(t('k')); setError(''); void alertDialog('ok' + ' done');", found: ['Could not save', 'Sure?', 'ok', 'done'] },
    { case: 'an option table', source: "const F = [{ label: 'Default', value: 'sans' }, { label: 'font.mono', value: 'mono' }, { title: 'help.servers' }, { label: 'main' }, { hint: 'two words' }];", found: ['Default', 'two words'] },
    {
      case: 'a sentence anywhere, but not a key, a class list, an identifier or the console',
      source:
        "export const FOOTER = 'Tarnholm Events · RSVP below'; const L = { A: 'Post Announcements' }; throw new Error('Camera isn\\'t available here.'); const c = 'flex items-center'; const k = 'voice.voice'; console.warn('Could not load this'); const id = 'POST_ANNOUNCEMENTS';",
      found: ['Tarnholm Events · RSVP below', 'Post Announcements', "Camera isn't available here."],
    },
    { case: 'names that read the same in every language', source: "const a = <b title='GIF'>TARNHOLM</b>; const f = { label: 'Rajdhani' };", found: [] },
  ])('finds $case', ({ source, found }) => {
    expect(literalsIn('s.tsx', source).map((l) => l.replace(/^s\.tsx:\d+: /, ''))).toEqual(found);
  });

  it('no source writes a text outside the catalogues', () => {
    const found = sources(CLIENT).flatMap((f) => literalsIn(relative(CLIENT, f), readFileSync(f, 'utf8')));
    expect(found).toEqual([]);
  });
});
