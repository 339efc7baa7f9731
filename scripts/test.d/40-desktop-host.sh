# Desktop host: the Qt host runs in real windows under Xvfb (tray, single instance, keys, the
# desktop shortcuts portal played on a private session bus, overlay,
# bridge, bundle, updater), and the Windows key source runs under Wine on the same display.
if [ "$QUICK" -eq 1 ]; then
  log "desktop host suite skipped (--quick)"
  exit 0
fi

# The Windows key source is compiled by mingw-w64 and run under Wine (installed here: only this
# suite needs it) by win32_hook.test.mjs, which drives it with xdotool.
log "Windows key source (mingw-w64, Wine)"
APT_PACKAGES=(wine wine64)
ensure_apt
mkdir -p "$ROOT/build/native/win32"
x86_64-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -I "$ROOT/host" \
  -o "$ROOT/build/native/win32/hook_check.exe" \
  "$ROOT/host/keys/win32/hook_check.cpp" "$ROOT/host/keys/win32/win32_key_hook.cpp" \
  "$ROOT/host/core/key_state.cpp"

# The native build ran before the page bundle existed (or changed); building the host again
# packs the fresh bundle into it (the packer skips work when nothing changed).
log "packing the page bundle into the host"
cmake --build "$ROOT/build/native" -j "$JOBS" --target tarnholm tarnholm-x11-probe tarnholm-portal-standin

log "desktop host tests (Xvfb)"
TARNHOLM_BUILD_DIR="$ROOT/build/native" node_suite desktop-host \
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  node --test --test-concurrency=1 host/tests/desktop/
