// The real MLS engine (the WebAssembly build of tarnholm_mls with its TypeScript wrapper) loaded
// under Node for tests and benchmarks. Rejects with the reason when the build is not there.
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';
import type { MlsEngine } from '../engine';

const dist = fileURLToPath(new URL('../mls/dist/', import.meta.url));

export async function loadNodeEngine(): Promise<MlsEngine> {
  const wasm = `${dist}tarnholm_mls.wasm`;
  const glue = `${dist}tarnholm_mls.js`;
  if (!existsSync(wasm) || !existsSync(glue)) {
    throw new Error(`the MLS engine's WebAssembly build is missing in ${dist} (build the wasm preset first)`);
  }
  const mls = await import('../mls/ts/mls');
  const factory = (await import(pathToFileURL(glue).href)).default as import('../mls/ts/mls').MlsModuleFactory;
  await mls.loadMls({ wasmBinary: readFileSync(wasm), factory });
  return { MlsClient: mls.MlsClient };
}
