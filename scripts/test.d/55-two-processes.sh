# Two server processes sharing one database and one Redis, each started here on loopback: live
# chat between them, ended sign-ins, shared budgets, a process killed outright, Redis lost and back.
# The engines are part of the suite: if they do not come up, it fails.
if [ "$QUICK" -eq 1 ]; then
  log "two-process suite skipped (--quick)"
  return 0
fi
source "$ROOT/scripts/lib/engines.sh"
start_engines
trap stop_engines EXIT
node_suite two-processes node --test --test-concurrency=1 server/tests/two-processes.test.mjs
