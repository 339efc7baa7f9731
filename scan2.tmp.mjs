import ts from 'typescript';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
const files = [];
const walk = (d) => { for (const n of readdirSync(d)) { const p = join(d, n); if (statSync(p).isDirectory()) { if (!p.includes('/mls') && !p.includes('/i18n')) walk(p); } else if (/\.tsx?$/.test(p) && !/\.test\.tsx?$/.test(p) && !p.endsWith('.d.ts') && !p.includes('/testing/')) files.push(p); } };
walk('client');
const PROSE = /^\p{Lu}\p{Ll}+[\p{L}'’]*(\s+\S+)+$|^\p{Lu}\p{Ll}+[.!?…]$/u;
for (const f of files) {
  const src = readFileSync(f, 'utf8');
  const sf = ts.createSourceFile(f, src, ts.ScriptTarget.Latest, true, f.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const visit = (n) => {
    if (ts.isImportDeclaration(n) || ts.isExportDeclaration(n)) return;
    if (ts.isCallExpression(n) && ts.isPropertyAccessExpression(n.expression) && ts.isIdentifier(n.expression.expression) && n.expression.expression.text === 'console') return;
    if (ts.isStringLiteral(n) || ts.isNoSubstitutionTemplateLiteral(n)) {
      const t = n.text.trim();
      if (PROSE.test(t)) console.log(`${f}:${sf.getLineAndCharacterOfPosition(n.getStart()).line+1} ${t.slice(0,100)}`);
    }
    ts.forEachChild(n, visit);
  };
  visit(sf);
}
