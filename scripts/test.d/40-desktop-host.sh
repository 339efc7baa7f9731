# Desktop host: the Windows key hook must compile with mingw-w64, and the Qt host runs in real
# windows under Xvfb (tray, single instance, keys, overlay, bridge, bundle, updater).
if [ "$QUICK" -eq 1 ]; then
  log "desktop host suite skipped (--quick)"
  exit 0
fi

log "Windows key hook (mingw-w64)"
mkdir -p "$ROOT/build/native/win32"
x86_64-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -I "$ROOT/host" \
  -o "$ROOT/build/native/win32/hook_smoke.exe" \
  "$ROOT/host/keys/win32/hook_smoke.cpp" "$ROOT/host/keys/win32/win32_key_hook.cpp" \
  "$ROOT/host/core/key_state.cpp"

# The native build ran before the page bundle existed (or changed); building the host again
# packs the fresh bundle into it (the packer skips work when nothing changed).
log "packing the page bundle into the host"
cmake --build "$ROOT/build/native" -j "$JOBS" --target tarnholm tarnholm-x11-probe

log "desktop host tests (Xvfb)"
TARNHOLM_BUILD_DIR="$ROOT/build/native" node_suite desktop-host \
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  node --test --test-concurrency=1 host/tests/desktop/
