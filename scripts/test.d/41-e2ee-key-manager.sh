# The group key manager on the real MLS engine (the WebAssembly build under Node) and the real
# reference server. The first vitest pass of a clean tree runs before the wasm build and skips
# these; here the engine is there and required.
if [ "$QUICK" -eq 1 ]; then
  log "key manager on the wasm engine skipped (--quick)"
  return 0
fi
(cd "$ROOT" && TARNHOLM_E2EE_REQUIRE=1 npx vitest run --config client/vite.config.ts e2ee/keyManager.test.ts e2ee/integration.test.ts)
