# Shared by scripts/run and scripts/test: find the repository, install what is missing, build.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
JOBS=${JOBS:-$(nproc)}

log() { printf '\033[1;32m==>\033[0m %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Debian packages the build, the tests and the running program need.
APT_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-system-dev nlohmann-json3-dev libsqlite3-dev libsodium-dev libssl-dev
  libpq-dev postgresql redis-server libhiredis-dev
  libbrotli-dev brotli
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin libxi-dev libx11-dev libxtst-dev
  emscripten clang libclang-rt-14-dev g++-mingw-w64-x86-64
  nodejs npm chromium xvfb xdotool x11-utils minisign dbus-daemon
  util-linux iproute2
)

ensure_apt() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  # A machine may already carry node/npm outside Debian's packages; those count as present.
  local still=()
  for p in "${missing[@]}"; do
    case "$p" in
      nodejs) command -v node >/dev/null || still+=("$p") ;;
      npm) command -v npm >/dev/null || still+=("$p") ;;
      *) still+=("$p") ;;
    esac
  done
  [ ${#still[@]} -eq 0 ] && return 0
  log "installing Debian packages: ${still[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${still[@]}" >/dev/null
}

ensure_npm() {
  local stamp="$ROOT/node_modules/.tarnholm-lock"
  if [ -f "$stamp" ] && cmp -s "$stamp" "$ROOT/package-lock.json"; then return 0; fi
  log "installing npm packages (npm ci)"
  (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$ROOT/package-lock.json" "$stamp"
}

ensure_deps() {
  ensure_apt
  ensure_npm
}

build_native() {
  log "building C++ (native)"
  cmake --preset native -S "$ROOT" >/dev/null
  cmake --build "$ROOT/build/native" -j "$JOBS"
}

# The MLS engine's WebAssembly module is part of the page bundle and of the client's tests, so it is
# built before either.
build_wasm() {
  log "building the MLS engine (WebAssembly)"
  export NODE_PATH=/usr/share/nodejs
  cmake --preset wasm -S "$ROOT" >/dev/null
  cmake --build "$ROOT/build/wasm" -j "$JOBS"
}

build_client() {
  log "building the page bundle"
  (cd "$ROOT" && npx vite build --config client/vite.config.ts --logLevel warn)
}
