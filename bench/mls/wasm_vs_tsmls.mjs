// Benchmarks the MLS engine's WebAssembly build (primitives from libsodium) side by side with
// ts-mls in its default and its pure-JavaScript configuration, in three runtimes: Node, Debian's
// Chromium, and the desktop host's own web view (QtWebEngine, driven over its remote-debugging
// port under a display such as xvfb-run). The same suite (bench/mls/suite.mjs) runs in each.
// Needs the wasm build (cmake --preset wasm; it copies itself to client/e2ee/mls/dist), and for the
// host figures the host executable (build/native/bin/tarnholm, or TARNHOLM_HOST_BIN).
// Usage: [xvfb-run -a] node bench/mls/wasm_vs_tsmls.mjs [rounds] [node,chromium,host]
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';
import ts from 'typescript';
import { createServer } from 'vite';
import { runBreakdown, runSuite } from './suite.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '../..');
const dist = join(root, 'client/e2ee/mls/dist');
const rounds = Number(process.argv[2] ?? 7);
const runtimes = (process.argv[3] ?? 'node,chromium,host').split(',');
if (!existsSync(join(dist, 'tarnholm_mls.wasm'))) {
  console.log(`not measured: the MLS engine has not been built (${dist}/tarnholm_mls.wasm)`);
  process.exit(1);
}
const log = (s) => process.stderr.write(s + '\n');
const results = [];

if (runtimes.includes('node')) {
  // Transpile the wrapper next to the repository's node_modules so its imports resolve.
  const out = join(root, 'build/mls-bench');
  mkdirSync(out, { recursive: true });
  const source = readFileSync(join(root, 'client/e2ee/mls/ts/mls.ts'), 'utf8');
  const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
  writeFileSync(join(out, 'mls.mjs'), js);
  const { loadMls, MlsClient, mlsCrypto } = await import(pathToFileURL(join(out, 'mls.mjs')).href);
  const factory = (await import(pathToFileURL(join(dist, 'tarnholm_mls.js')).href)).default;
  await loadMls({ wasmBinary: readFileSync(join(dist, 'tarnholm_mls.wasm')), factory });
  results.push(await runSuite({ MlsClient, runtime: `Node ${process.version}`, rounds, log }));
  console.log(results.at(-1).lines.join('\n'));
  console.log(runBreakdown({ MlsClient, mlsCrypto, runtime: `Node ${process.version}` }).join('\n'));
}

// The browsers load the suite and the engine from a dev server over the repository.
let vite = null;
async function origin() {
  if (!vite) {
    vite = await createServer({
      configFile: false,
      root,
      logLevel: 'error',
      server: { host: '127.0.0.1', port: 0, hmr: false, cors: true, fs: { allow: [root] } },
      optimizeDeps: { include: ['ts-mls', 'libsodium-wrappers-sumo', '@noble/ciphers/aes.js'], entries: [] },
    });
    await vite.listen();
  }
  return vite.resolvedUrls.local[0].replace(/\/$/, '');
}

const inPage = (runtime, base = '') => `(async () => {
  const { runBreakdown, runSuite } = await import('${base}/bench/mls/suite.mjs');
  const mls = await import('${base}/client/e2ee/mls/ts/mls.ts');
  await mls.loadMls();
  const runtime = ${JSON.stringify(runtime)} + ' ' + navigator.userAgent.match(/Chrome\\/[\\d.]+/)[0];
  const r = await runSuite({ MlsClient: mls.MlsClient, runtime, rounds: ${rounds} });
  r.lines.push(...runBreakdown({ MlsClient: mls.MlsClient, mlsCrypto: mls.mlsCrypto, runtime }));
  return JSON.stringify(r);
})()`;

try {
  if (runtimes.includes('chromium')) {
    const { launchBrowser } = await import('../../e2e/lib/browser.mjs');
    const browser = await launchBrowser();
    try {
      const page = await browser.context.newPage();
      await page.goto((await origin()) + '/client/404.html', { timeout: 180000 });
      page.setDefaultTimeout(0);
      const r = JSON.parse(await page.evaluate(inPage('Debian Chromium')));
      results.push(r);
      console.log(r.lines.join('\n'));
    } finally {
      await browser.close();
    }
  }

  if (runtimes.includes('host')) {
    const { HOST_BIN, freePort, hostEnv, makeHome, startHost } = await import('../../host/tests/desktop/harness.mjs');
    const { pageSession, waitFor } = await import('../../host/tests/desktop/cdp.mjs');
    if (!existsSync(HOST_BIN)) {
      console.log(`host web view not measured: no host executable at ${HOST_BIN} (build the host target first)`);
      process.exitCode = 1;
    } else if (!process.env.DISPLAY) {
      console.log('host web view not measured: no display (run under xvfb-run -a)');
      process.exitCode = 1;
    } else {
      const home = makeHome();
      const port = await freePort();
      const host = startHost(hostEnv(home.home, port));
      try {
        // The host keeps its window on its own origin; the suite and the engine are imported into
        // its page from the dev server (which allows any origin) and run in its web engine.
        const page = await pageSession(port, /./, 60000);
        await waitFor('the page to load', () => page.eval('document.readyState === "complete"'), 60000);
        const r = JSON.parse(await page.eval(inPage('host web view (QtWebEngine)', await origin())));
        results.push(r);
        console.log(r.lines.join('\n'));
      } finally {
        await host.stop();
        home.cleanup();
      }
    }
  }
} finally {
  await vite?.close();
}

const gz = (f) => gzipSync(readFileSync(join(dist, f)), { level: 9 }).length;
const sodium = join(root, 'node_modules/libsodium-sumo/dist/modules-sumo-esm/libsodium-sumo.mjs');
console.log(`engine module + glue gzipped: ${((gz('tarnholm_mls.wasm') + gz('tarnholm_mls.js')) / 1024).toFixed(1)} KB; libsodium (sumo) gzipped: ${(gzipSync(readFileSync(sodium), { level: 9 }).length / 1024).toFixed(1)} KB`);
