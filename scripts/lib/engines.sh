# A throw-away PostgreSQL cluster on loopback for the suites that run the server over it.
# start_engines exports TARNHOLM_TEST_POSTGRES (postgres://postgres@127.0.0.1:PORT); stop_engines
# removes everything again. PostgreSQL refuses to run as root, so under root (CI) the cluster
# belongs to the `postgres` user.

ENGINES_DIR=""
PG_BIN=/usr/lib/postgresql/15/bin

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

as_db_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start_engines() {
  [ -x "$PG_BIN/initdb" ] || die "PostgreSQL 15 is not installed (scripts/lib/common.sh installs it)"
  ENGINES_DIR=$(mktemp -d /tmp/tarnholm-engines.XXXXXX)
  chmod 755 "$ENGINES_DIR"
  mkdir -p "$ENGINES_DIR/pg"
  [ "$(id -u)" -eq 0 ] && chown postgres "$ENGINES_DIR/pg"
  local pg_port
  pg_port=$(free_port)
  as_db_owner "$PG_BIN/initdb" -D "$ENGINES_DIR/pg/data" -U postgres -A trust -E UTF8 --locale=C >"$ENGINES_DIR/initdb.log" 2>&1 ||
    { cat "$ENGINES_DIR/initdb.log"; die "initdb failed"; }
  # Commits reach the log but are not waited for (as SQLite's WAL with synchronous=NORMAL: a
  # killed server process loses nothing, a power cut may take back the last few).
  as_db_owner "$PG_BIN/pg_ctl" -D "$ENGINES_DIR/pg/data" -l "$ENGINES_DIR/pg/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $ENGINES_DIR/pg -c synchronous_commit=off -c max_connections=300 -c shared_buffers=128MB" \
    start >/dev/null || { cat "$ENGINES_DIR/pg/server.log"; die "PostgreSQL did not start"; }
  export TARNHOLM_TEST_POSTGRES="postgres://postgres@127.0.0.1:$pg_port"
  log "PostgreSQL on $pg_port (in $ENGINES_DIR)"
}

stop_engines() {
  [ -n "$ENGINES_DIR" ] || return 0
  as_db_owner "$PG_BIN/pg_ctl" -D "$ENGINES_DIR/pg/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$ENGINES_DIR"
  ENGINES_DIR=""
}
