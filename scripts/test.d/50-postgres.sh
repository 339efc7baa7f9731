# The server over PostgreSQL: a throw-away cluster on loopback; the suites that hold the server's
# rules (sign-in, authorization tables, content, MLS delivery) run again with every server on a
# fresh database of it, then the guarantees between two servers sharing one database.
source "$ROOT/scripts/lib/engines.sh"
cmake --build "$ROOT/build/native" -j "$JOBS" --target tarnholm_server_tests tarnholm_server_pg_tests >/dev/null
start_engines
trap stop_engines EXIT
mkdir -p "$ROOT/build/test-reports"
log "server suites over PostgreSQL"
# Suites that start the binary on its own data folder (kill -9, hostile input) are the SQLite case;
# the pure crypto suites touch no storage.
gtest_suite server-postgres env TARNHOLM_TEST_POSTGRES="$TARNHOLM_TEST_POSTGRES" \
  "$ROOT/build/native/server/tarnholm_server_tests" --gtest_filter='-Durability.*:Hostile.*:Jwt.*:Base64.*:Passwords.*:Totp.*'
log "PostgreSQL guarantees between servers"
gtest_suite server-postgres-shared "$ROOT/build/native/server/tarnholm_server_pg_tests"
