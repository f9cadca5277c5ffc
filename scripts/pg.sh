# Sourced by the test scripts: a scratch PostgreSQL cluster on a free local port.
# pg_start exports CORVANE_TEST_PG_HOST, _PORT, _USER, _PASSWORD and _DB; pg_stop ends it.
pg_bin() { ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1; }

pg_start() {
  local bin; bin=$(pg_bin)
  PG_DIR=$(mktemp -d /tmp/corvane-pg.XXXXXX)
  chmod 755 "$PG_DIR"
  PG_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local as=()
  if [ "$(id -u)" -eq 0 ]; then chown postgres "$PG_DIR"; as=(runuser -u postgres --); fi
  echo -n corvane-test > "$PG_DIR/pw"; chmod 644 "$PG_DIR/pw"
  "${as[@]}" "$bin/initdb" -D "$PG_DIR/data" -U corvane --pwfile="$PG_DIR/pw" -A scram-sha-256 >/dev/null
  # Every suite runs at once against this one cluster, each preview holding up to three
  # connections a process: the default 100 is too few for a loaded run.
  "${as[@]}" "$bin/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=$PG_PORT -c unix_socket_directories=$PG_DIR -c max_connections=300" start >/dev/null
  export CORVANE_TEST_PG_HOST=127.0.0.1 CORVANE_TEST_PG_PORT=$PG_PORT CORVANE_TEST_PG_USER=corvane
  export CORVANE_TEST_PG_PASSWORD=corvane-test CORVANE_TEST_PG_DB=corvane_sample
  PGPASSWORD=corvane-test psql -q -h 127.0.0.1 -p "$PG_PORT" -U corvane -d postgres \
    -c "CREATE DATABASE corvane_sample" >/dev/null
  PGPASSWORD=corvane-test psql -q -h 127.0.0.1 -p "$PG_PORT" -U corvane -d corvane_sample \
    -f tests/fixtures/sample_schema.sql >/dev/null
}

pg_stop() {
  [ -n "${PG_DIR:-}" ] || return 0
  local as=(); [ "$(id -u)" -eq 0 ] && as=(runuser -u postgres --)
  "${as[@]}" "$(pg_bin)/pg_ctl" -D "$PG_DIR/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$PG_DIR"
}
