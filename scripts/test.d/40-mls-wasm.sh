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

# The runner takes whatever vector files a folder holds: a second file of a known kind is run
# under its own name, and a file of no known kind fails the run rather than being passed over.
extra=$(mktemp -d)
trap 'rm -rf "$extra"' EXIT
cp "${MLS_VECTORS_DIR:-$ROOT/client/e2ee/mls/tests/vectors}/tree-math.json" "$extra/tree-math.json"
cp "${MLS_VECTORS_DIR:-$ROOT/client/e2ee/mls/tests/vectors}/tree-math.json" "$extra/tree-math-second.json"
MLS_VECTORS_DIR="$extra" node "$ROOT/client/e2ee/mls/wasm/run-vectors.mjs" \
  "$ROOT/build/wasm/client/e2ee/mls/tarnholm_mls_vectors_wasm.mjs" --gtest_brief=1 >"$extra/log" 2>&1 \
  || { cat "$extra/log"; die "vectors from MLS_VECTORS_DIR failed"; }
node "$ROOT/scripts/lib/suite-report.mjs" gtest "$extra/log" || { cat "$extra/log"; die "MLS_VECTORS_DIR: a test did not run"; }
grep -qE '^\[=+\] 2 tests from ' "$extra/log" || { cat "$extra/log"; die "MLS_VECTORS_DIR: expected both tree-math files to run, and nothing else"; }
echo '[]' >"$extra/no-such-kind.json"
if MLS_VECTORS_DIR="$extra" node "$ROOT/client/e2ee/mls/wasm/run-vectors.mjs" \
  "$ROOT/build/wasm/client/e2ee/mls/tarnholm_mls_vectors_wasm.mjs" --gtest_brief=1 >"$extra/log" 2>&1; then
  die "a vector file of no known kind passed"
fi
