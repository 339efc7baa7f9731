// Every text a user reads comes from the catalogues: this walks the screens' JSX and fails on
// words written straight into it, as text or in the props a user reads (titles, placeholders,
// labels read aloud, picture texts).
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const UI = new URL('.', import.meta.url).pathname;
const READ_PROPS = new Set(['title', 'placeholder', 'aria-label', 'alt', 'label']);
// Not language: the product's name, units and notations that read the same everywhere.
const ALLOWED = new Set(['TARNHOLM', 'Tarnholm', 'GIF', 'px', ':name:', 'https://…']);
const WORDS = /\p{L}{2,}/u;

function screens(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) screens(path, out);
    else if (path.endsWith('.tsx') && !/\.test\.tsx$/.test(path)) out.push(path);
  }
  return out;
}

/** "file:line: text" for each literal a user would read. */
export function literalsIn(file: string, source: string): string[] {
  const sf = ts.createSourceFile(file, source, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const found: string[] = [];
  const note = (node: ts.Node, text: string) => {
    const t = text.replace(/\s+/g, ' ').trim();
    if (WORDS.test(t) && !ALLOWED.has(t)) found.push(`${file}:${sf.getLineAndCharacterOfPosition(node.getStart()).line + 1}: ${t}`);
  };
  const shown = (e: ts.Expression): void => {
    if (ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e)) note(e, e.text);
    else if (ts.isParenthesizedExpression(e)) shown(e.expression);
    else if (ts.isConditionalExpression(e)) {
      shown(e.whenTrue);
      shown(e.whenFalse);
    } else if (ts.isBinaryExpression(e) && e.operatorToken.kind === ts.SyntaxKind.PlusToken) {
      shown(e.left);
      shown(e.right);
    } else if (ts.isBinaryExpression(e) && (e.operatorToken.kind === ts.SyntaxKind.BarBarToken || e.operatorToken.kind === ts.SyntaxKind.QuestionQuestionToken)) shown(e.right);
  };
  const visit = (node: ts.Node) => {
    if (ts.isJsxText(node)) note(node, node.getText());
    // {'text'}, {cond ? 'a' : 'b'}, {'a' + x}: strings that are drawn as they are
    if (ts.isJsxExpression(node) && node.expression && !ts.isJsxAttribute(node.parent)) shown(node.expression);
    if (ts.isJsxAttribute(node) && READ_PROPS.has(node.name.getText()) && node.initializer) {
      const init = node.initializer;
      const expr = ts.isJsxExpression(init) ? init.expression : init;
      if (expr && (ts.isStringLiteral(expr) || ts.isNoSubstitutionTemplateLiteral(expr))) note(node, expr.text);
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return found;
}

describe('texts on screen', () => {
  it('finds a literal in text and in the props a user reads, and leaves code alone', () => {
    const sample = `const a = <div className="flex" data-x="y" title="Close it">{t('k')} Hello <b>x</b> · 3 <i aria-label={'Mute'} /> {'{'} {busy ? 'Wait' : t('go')} {'#' + n + ' sent'} {room ?? 'Voice'} {x === 'open' ? 1 : 2}</div>;`;
    expect(literalsIn('s.tsx', sample)).toEqual(['s.tsx:1: Close it', 's.tsx:1: Hello', 's.tsx:1: Mute', 's.tsx:1: Wait', 's.tsx:1: sent', 's.tsx:1: Voice']);
  });

  it('no screen writes a text outside the catalogues', () => {
    const found = screens(UI).flatMap((f) => literalsIn(relative(UI, f), readFileSync(f, 'utf8')));
    expect(found).toEqual([]);
  });
});
