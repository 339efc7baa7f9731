// The real MLS engine (the WebAssembly build of tarnholm_mls with its TypeScript wrapper) loaded
// under Node for tests and benchmarks. Rejects with the reason when the build is not there.
import type { MlsEngine } from '../engine';

export async function loadNodeEngine(): Promise<MlsEngine> {
  throw new Error('the MLS engine module (WebAssembly build and its TypeScript wrapper) has not been built yet');
}
