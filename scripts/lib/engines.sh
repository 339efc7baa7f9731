# Throw-away PostgreSQL and Redis on loopback for the multi-process suites and benchmarks.
# start_engines exports TARNHOLM_TEST_POSTGRES (postgres://postgres@127.0.0.1:PORT) and
# TARNHOLM_TEST_REDIS (redis://127.0.0.1:PORT); stop_engines removes everything again.
# PostgreSQL refuses to run as root, so under root (CI) the cluster belongs to `postgres`.

ENGINES_DIR=""

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

as_db_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start_engines() {
  [ -x /usr/lib/postgresql/15/bin/initdb ] && command -v redis-server >/dev/null ||
    die "PostgreSQL 15 and Redis are missing (scripts/lib/common.sh installs them)"
  local bin=/usr/lib/postgresql/15/bin
  ENGINES_DIR=$(mktemp -d /tmp/tarnholm-engines.XXXXXX)
  chmod 755 "$ENGINES_DIR"
  mkdir -p "$ENGINES_DIR/pg"
  [ "$(id -u)" -eq 0 ] && chown postgres "$ENGINES_DIR/pg"
  local pg_port redis_port
  pg_port=$(free_port)
  as_db_owner "$bin/initdb" -D "$ENGINES_DIR/pg/data" -U postgres -A trust -E UTF8 --locale=C >"$ENGINES_DIR/initdb.log" 2>&1 ||
    { cat "$ENGINES_DIR/initdb.log"; die "initdb failed"; }
  # Commits are flushed to the log but not waited for (like SQLite's WAL with synchronous=NORMAL:
  # a killed server process loses nothing, a power cut may take back the last few).
  as_db_owner "$bin/pg_ctl" -D "$ENGINES_DIR/pg/data" -l "$ENGINES_DIR/pg/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $ENGINES_DIR/pg -c synchronous_commit=off -c max_connections=300 -c shared_buffers=128MB" \
    start >/dev/null || { cat "$ENGINES_DIR/pg/server.log"; die "PostgreSQL did not start"; }
  export TARNHOLM_TEST_POSTGRES="postgres://postgres@127.0.0.1:$pg_port"

  redis_port=$(free_port)
  redis-server --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no \
    --daemonize yes --pidfile "$ENGINES_DIR/redis.pid" --logfile "$ENGINES_DIR/redis.log" --dir "$ENGINES_DIR" >/dev/null
  local i
  for i in $(seq 50); do
    redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG && break
    sleep 0.1
  done
  redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG || { cat "$ENGINES_DIR/redis.log"; die "Redis did not start"; }
  export TARNHOLM_TEST_REDIS="redis://127.0.0.1:$redis_port"
  log "PostgreSQL on $pg_port, Redis on $redis_port (in $ENGINES_DIR)"
}

stop_engines() {
  [ -n "$ENGINES_DIR" ] || return 0
  as_db_owner /usr/lib/postgresql/15/bin/pg_ctl -D "$ENGINES_DIR/pg/data" -m immediate stop >/dev/null 2>&1 || true
  [ -f "$ENGINES_DIR/redis.pid" ] && kill "$(cat "$ENGINES_DIR/redis.pid")" 2>/dev/null || true
  rm -rf "$ENGINES_DIR"
  ENGINES_DIR=""
}
