# Sourced by the test scripts: a scratch MariaDB server on a free local port.
# mysql_start exports CORVANE_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and _DB, and _SOCKET and _ADMIN
# (the local socket and the account it trusts, for tests that make accounts); mysql_stop ends it.
mysql_start() {
  MYSQL_DIR=$(mktemp -d /tmp/corvane-mysql.XXXXXX)
  chmod 755 "$MYSQL_DIR"
  MYSQL_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # The server's own accounts trust the local socket: root, and the user who made the folder.
  local as=() user=() admin
  admin=$(id -un)
  if [ "$(id -u)" -eq 0 ]; then chown mysql "$MYSQL_DIR"; as=(runuser -u mysql --); user=(--user=mysql); fi
  "${as[@]}" mariadb-install-db --no-defaults --datadir="$MYSQL_DIR/data" --auth-root-authentication-method=socket \
    --skip-test-db >"$MYSQL_DIR/install.log" 2>&1
  "${as[@]}" mariadbd --no-defaults --datadir="$MYSQL_DIR/data" --socket="$MYSQL_DIR/sock" \
    --pid-file="$MYSQL_DIR/pid" --bind-address=127.0.0.1 --port="$MYSQL_PORT" --skip-name-resolve \
    --log-error="$MYSQL_DIR/log" "${user[@]}" >>"$MYSQL_DIR/log" 2>&1 &
  MYSQL_PID=$!
  local i
  for i in $(seq 600); do
    mariadb-admin --no-defaults --socket="$MYSQL_DIR/sock" -u"$admin" ping >/dev/null 2>&1 && break
    kill -0 "$MYSQL_PID" 2>/dev/null || { cat "$MYSQL_DIR/log" >&2; return 1; }
    sleep 0.1
  done
  export CORVANE_TEST_MYSQL_HOST=127.0.0.1 CORVANE_TEST_MYSQL_PORT=$MYSQL_PORT CORVANE_TEST_MYSQL_USER=corvane
  export CORVANE_TEST_MYSQL_PASSWORD=corvane-test CORVANE_TEST_MYSQL_DB=corvane_shop
  export CORVANE_TEST_MYSQL_SOCKET=$MYSQL_DIR/sock CORVANE_TEST_MYSQL_ADMIN=$admin
  mariadb --no-defaults --socket="$MYSQL_DIR/sock" -u"$admin" <<SQL
CREATE DATABASE corvane_shop;
CREATE DATABASE corvane_lab;
CREATE USER 'corvane'@'127.0.0.1' IDENTIFIED BY 'corvane-test';
GRANT ALL ON corvane_shop.* TO 'corvane'@'127.0.0.1';
GRANT ALL ON corvane_lab.* TO 'corvane'@'127.0.0.1';
SQL
  mariadb --no-defaults --socket="$MYSQL_DIR/sock" -u"$admin" corvane_shop < tests/fixtures/sample_mysql.sql
}

mysql_stop() {
  [ -n "${MYSQL_DIR:-}" ] || return 0
  # The server itself, not the runuser in front of it; it ends once its data is flushed.
  local pid; pid=$(cat "$MYSQL_DIR/pid" 2>/dev/null || echo "${MYSQL_PID:-}")
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "${MYSQL_PID:-}" ] && wait "$MYSQL_PID" 2>/dev/null || true
  local i
  for i in $(seq 300); do { [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; } || break; sleep 0.1; done
  rm -rf "$MYSQL_DIR"
  MYSQL_DIR= MYSQL_PID=
}
