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
  nodejs npm chromium xvfb xauth xdotool x11-utils minisign dbus-daemon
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

# The Node the lockfile and the suites need: package.json's "engines" names the same range. The
# lockfile's packages want 20.19 or later; from 21 on, `node --test DIR` runs the folder as a module
# instead of the test files in it. Outside the range, Node comes from the npm registry: the binary
# the registry's `node` package installs for this platform (node-linux-<arch>), fetched with
# `npm pack` (npm checks it against the registry's hash; no install script of it runs) into
# .tools/node of the checkout, and put first on PATH from then on.
NODE_MIN=20.19.0
NODE_BELOW=21
NODE_FALLBACK=20.20.2
NODE_HOME="$ROOT/.tools/node"

node_fits() { # <node binary>
  local v
  v=$("$1" --version 2>/dev/null) || return 1
  v=${v#v}
  local major=${v%%.*} rest=${v#*.}
  local minor=${rest%%.*} min_major=${NODE_MIN%%.*} min_rest=${NODE_MIN#*.}
  local min_minor=${min_rest%%.*}
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
  [ "$major" -lt "$NODE_BELOW" ] || return 1
  [ "$major" -gt "$min_major" ] || { [ "$major" -eq "$min_major" ] && [ "$minor" -ge "$min_minor" ]; }
}

use_checkout_node() {
  [ -x "$NODE_HOME/bin/node" ] && node_fits "$NODE_HOME/bin/node" || return 1
  case ":$PATH:" in
    *":$NODE_HOME/bin:"*) ;;
    *) export PATH="$NODE_HOME/bin:$PATH" ;;
  esac
}

ensure_node() {
  if command -v node >/dev/null && node_fits "$(command -v node)"; then return 0; fi
  use_checkout_node && return 0
  command -v npm >/dev/null || die "npm is needed to fetch Node $NODE_FALLBACK (install Debian's npm)"
  local arch
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) die "no Node package for $(uname -m); install Node >=$NODE_MIN <$NODE_BELOW yourself" ;;
  esac
  log "node $(node --version 2>/dev/null || echo missing) is outside >=$NODE_MIN <$NODE_BELOW: fetching Node $NODE_FALLBACK into .tools/node"
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent --loglevel=error "node-linux-$arch@$NODE_FALLBACK" >/dev/null) \
    || { rm -rf "$tmp"; die "cannot fetch node-linux-$arch@$NODE_FALLBACK from the npm registry"; }
  rm -rf "$NODE_HOME"
  mkdir -p "$NODE_HOME"
  tar -xzf "$tmp"/node-linux-*.tgz -C "$NODE_HOME" --strip-components=1 package/bin/node package/LICENSE
  rm -rf "$tmp"
  use_checkout_node || die "the Node fetched into $NODE_HOME does not run"
}
# A Node fetched earlier serves every script that sources this file.
if ! { command -v node >/dev/null && node_fits "$(command -v node)"; }; then use_checkout_node || true; fi

ensure_npm() {
  local stamp="$ROOT/node_modules/.tarnholm-lock"
  if [ -f "$stamp" ] && cmp -s "$stamp" "$ROOT/package-lock.json"; then return 0; fi
  log "installing npm packages (npm ci)"
  (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$ROOT/package-lock.json" "$stamp"
}

ensure_deps() {
  ensure_apt
  ensure_node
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
