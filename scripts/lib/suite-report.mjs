// Reads what a test runner reported and fails when the suite ran nothing or skipped anything: in a
// full run a missing prerequisite (server, engine, browser, tool) must fail, not pass quietly.
//   node suite-report.mjs vitest <report.json>   (Vitest's json reporter)
//   node suite-report.mjs tap <report.tap>       (node --test's tap reporter)
//   node suite-report.mjs gtest <output.log>     (a Google Test program's console output)
// Test code that runs a suite of its own (the network-namespace launcher) imports `reportProblem`.
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

/** Each reader returns how many tests ran and the names of those that did not. */
const readers = {
  vitest(text) {
    const report = JSON.parse(text);
    const skipped = [];
    for (const suite of report.testResults ?? []) {
      for (const t of suite.assertionResults ?? []) {
        if (t.status !== 'passed' && t.status !== 'failed') skipped.push(`${t.fullName} (${t.status})`);
      }
    }
    return { ran: report.numTotalTests ?? 0, skipped };
  },
  tap(text) {
    const skipped = [];
    let ran = 0;
    // Only the totals of the outermost level count; the per-test lines name what was skipped.
    for (const line of text.split('\n')) {
      const m = line.match(/^\s*(?:not )?ok \d+ - (.*?) # (SKIP|TODO)\b(.*)$/i);
      if (m) skipped.push(`${m[1]} (${m[2].toLowerCase()}${m[3] ? ':' + m[3] : ''})`);
      // A file that registered no test is reported as one passing test named after the file.
      const empty = line.match(/^ok \d+ - (\/\S+\.[cm]?[jt]s)$/);
      if (empty) skipped.push(`${empty[1]} (registered no test)`);
      const total = line.match(/^# tests (\d+)$/);
      if (total) ran = Number(total[1]);
      const missed = line.match(/^# (skip|skipped|todo|cancelled) (\d+)$/);
      if (missed && Number(missed[2]) > 0 && (missed[1] === 'cancelled' || skipped.length === 0)) {
        skipped.push(`${missed[2]} test(s) (${missed[1]})`);
      }
    }
    return { ran, skipped };
  },
  gtest(text) {
    const skipped = [...text.matchAll(/^\[ {2}SKIPPED \] (\S+)(?: \(\d+ ms\))?$/gm)].map((m) => m[1]);
    const total = text.match(/^\[=+\] (\d+) tests? from \d+ test suites? ran/m);
    const disabled = text.match(/YOU HAVE (\d+) DISABLED TESTS?/);
    if (disabled) skipped.push(`${disabled[1]} disabled test(s)`);
    return { ran: total ? Number(total[1]) : 0, skipped: [...new Set(skipped)] };
  },
};

/** What is wrong with a suite's report (`kind` names the runner), or null when every test ran. */
export function reportProblem(kind, text) {
  const read = readers[kind];
  if (!read) throw new Error(`unknown report kind ${kind} (use ${Object.keys(readers).join(', ')})`);
  const { ran, skipped } = read(text);
  if (ran === 0) return 'the suite ran no tests';
  if (skipped.length > 0) return `${skipped.length} test(s) did not run:\n  ${skipped.join('\n  ')}`;
  return null;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [kind, file] = process.argv.slice(2);
  let problem;
  try {
    problem = reportProblem(kind, readFileSync(file, 'utf8'));
  } catch (e) {
    console.error(`error: ${e.message}`);
    process.exit(2);
  }
  if (problem) {
    console.error(`error: ${problem} (${file})`);
    process.exit(1);
  }
}
