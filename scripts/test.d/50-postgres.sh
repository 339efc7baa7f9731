# The server over PostgreSQL: a throw-away cluster on loopback (started here; the suite fails if it
# does not come up). Every server suite runs again with each server, in-process or spawned, on a
# fresh database of it; then the guarantees between two servers sharing one database.
if [ "$QUICK" -eq 1 ]; then
  log "PostgreSQL suites skipped (--quick)"
  return 0
fi
source "$ROOT/scripts/lib/engines.sh"
cmake --build "$ROOT/build/native" -j "$JOBS" --target tarnholm-server tarnholm_server_tests tarnholm_server_pg_tests
start_engines
trap stop_engines EXIT
[ -n "${TARNHOLM_TEST_POSTGRES:-}" ] || die "PostgreSQL did not come up"
mkdir -p "$ROOT/build/test-reports"
log "server suites over PostgreSQL"
# Only the suites of pure functions (crypto, text checks, the voice roster) touch no storage.
out="$ROOT/build/test-reports/ctest-postgres.log"
if ! ctest --test-dir "$ROOT/build/native/server" --output-on-failure --no-tests=error -j "$JOBS" \
  -E '^(Jwt|Base64|Passwords|Totp|TextChecks|VoiceRoster)\.' 2>&1 | tee "$out"; then
  die "server suites over PostgreSQL failed"
fi
if grep -E '\*\*\*(Skipped|Not Run)|\((Skipped|Disabled)\)$' "$out"; then
  die "server suites over PostgreSQL: the tests above did not run"
fi
log "PostgreSQL guarantees between servers"
gtest_suite server-postgres-shared "$ROOT/build/native/server/tarnholm_server_pg_tests"
