// Build step for the interface catalogues. A translation may leave a text in English (names of
// features that stay English everywhere); rather than fetch the English catalogue next to every
// other one for those few texts, the build fills each translation's gaps from English, so a page
// fetches exactly one catalogue: its own language's. The JSON files stay the only source.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Plugin } from 'vite';

/** The query that asks for a catalogue with its gaps filled: `import('./de.json?complete')`. */
export const COMPLETE_QUERY = '?complete';

type Table = Record<string, string>;

/** Every English key, in English order, with the translation's own text where it has one. */
export function completeCatalogue(own: Table, english: Table): Table {
  const out: Table = {};
  for (const key of Object.keys(english)) out[key] = Object.prototype.hasOwnProperty.call(own, key) ? own[key] : english[key];
  return out;
}

const readTable = (file: string): Table => JSON.parse(readFileSync(file, 'utf8')) as Table;

// A module of our own, not a JSON file (no ".json" at the end): the bundler's JSON step must not
// take it, and its chunk is named after the language.
const VIRTUAL = '\0complete-catalogue:';

export function completeCatalogues(): Plugin {
  return {
    name: 'tarnholm:complete-catalogues',
    enforce: 'pre',
    async resolveId(source, importer) {
      if (!source.endsWith(COMPLETE_QUERY)) return null;
      const file = await this.resolve(source.slice(0, -COMPLETE_QUERY.length), importer, { skipSelf: true });
      return file ? VIRTUAL + file.id.replace(/\.json$/, '') : null;
    },
    load(id) {
      if (!id.startsWith(VIRTUAL)) return null;
      const file = `${id.slice(VIRTUAL.length)}.json`;
      const english = join(dirname(file), 'en.json');
      this.addWatchFile(file);
      this.addWatchFile(english);
      const table = completeCatalogue(readTable(file), readTable(english));
      // JSON.parse of a string literal is read faster than the same object written as code.
      return `export default JSON.parse(${JSON.stringify(JSON.stringify(table))});`;
    },
  };
}
