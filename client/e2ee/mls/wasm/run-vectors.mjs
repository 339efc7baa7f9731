// Replays the interoperability vectors inside WebAssembly, with the same crypto imports the page
// uses (libsodium, AES-GCM from noble). MLS_VECTORS_DIR points the runner at another vector folder. Usage: node run-vectors.mjs <tarnholm_mls_vectors_wasm.mjs> [gtest args]
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import ts from 'typescript';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../../../..');
const [program, ...args] = process.argv.slice(2);

// The wrapper is TypeScript; transpile it beside the repository's node_modules.
const out = join(root, 'build/mls-bench');
mkdirSync(out, { recursive: true });
const source = readFileSync(join(here, '../ts/mls.ts'), 'utf8');
const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } });
writeFileSync(join(out, 'mls.mjs'), js.outputText);
const { mlsCrypto, cryptoReady } = await import(pathToFileURL(join(out, 'mls.mjs')).href);
await cryptoReady();

// This emscripten's ES-module output for Node still uses require and __dirname.
globalThis.require = createRequire(import.meta.url);
globalThis.__dirname = dirname(resolve(program));
const factory = (await import(pathToFileURL(resolve(program)).href)).default;
const wasmBinary = readFileSync(resolve(program).replace(/\.mjs$/, '.wasm'));
await factory({ mlsCrypto, wasmBinary, arguments: args, quit: (status) => process.exit(status) });
