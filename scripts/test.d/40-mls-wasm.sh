# The MLS engine's WebAssembly build under Node: the API tests of client/e2ee/mls/ts against the
# module the wasm preset just built (it copies itself to client/e2ee/mls/dist).
if [ "$QUICK" -eq 1 ]; then
  log "MLS wasm API tests skipped (--quick)"
  return 0
fi
(cd "$ROOT" && MLS_WASM_REQUIRED=1 npx vitest run --config client/vite.config.ts e2ee/mls/ts)
