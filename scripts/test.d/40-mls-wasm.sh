# The MLS engine's WebAssembly build under Node: the interoperability vectors replayed inside
# wasm with the noble-backed crypto imports, then the API and ts-mls interop tests of
# client/e2ee/mls/ts against the module the wasm preset built (copied to client/e2ee/mls/dist).
if [ "$QUICK" -eq 1 ]; then
  log "MLS wasm suites skipped (--quick)"
  return 0
fi
export NODE_PATH=/usr/share/nodejs
cmake --build "$ROOT/build/wasm" -j "$JOBS" --target tarnholm_mls_vectors_wasm >/dev/null
node "$ROOT/client/e2ee/mls/wasm/run-vectors.mjs" "$ROOT/build/wasm/client/e2ee/mls/tarnholm_mls_vectors_wasm.mjs" \
  --gtest_brief=1
(cd "$ROOT" && MLS_WASM_REQUIRED=1 npx vitest run --config client/vite.config.ts e2ee/mls/ts)
