#!/usr/bin/env bash
# Storage and fan-out of one SQLite process against PostgreSQL + Redis with one and two server
# processes, 1,000 gateway clients each. Builds the benchmark, starts throw-away PostgreSQL and
# Redis on loopback, runs it, and removes the engines again. Options go to the benchmark:
#   bench/server/scale.sh [--rows a,b,c] [--seconds 3] [--rounds 3] [--threads N] [--subscribers 1000]
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/scripts/lib/engines.sh"

cmake --preset native -S "$ROOT" >/dev/null
cmake --build "$ROOT/build/native" --target tarnholm_server_scale_bench -j "$JOBS" >/dev/null
trap stop_engines EXIT
start_engines
# The engines' first processes, so that their CPU is told apart from the rest of the machine's.
engine_pids="$(head -1 "$ENGINES_DIR/pg/data/postmaster.pid") $(cat "$ENGINES_DIR/redis.pid")"
"$ROOT/build/native/bench/server/tarnholm_server_scale_bench" --engine-pids "$engine_pids" "$@"
