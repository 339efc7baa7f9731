# The interoperability vectors replayed inside the MLS engine's WebAssembly build under Node, with
# the noble-backed crypto imports. (The wasm API and ts-mls interop tests run in the main Vitest
# pass, which requires the module in a full run.)
if [ "$QUICK" -eq 1 ]; then
  log "MLS wasm suites skipped (--quick)"
  return 0
fi
export NODE_PATH=/usr/share/nodejs
cmake --build "$ROOT/build/wasm" -j "$JOBS" --target tarnholm_mls_vectors_wasm >/dev/null
gtest_suite mls-vectors-wasm node "$ROOT/client/e2ee/mls/wasm/run-vectors.mjs" "$ROOT/build/wasm/client/e2ee/mls/tarnholm_mls_vectors_wasm.mjs" \
  --gtest_brief=1
