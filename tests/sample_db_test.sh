#!/usr/bin/env bash
# The newcomer's sample databases: start makes them and prints the connection form's values, the
# values connect and the schema holds its rows, a second start keeps them, stop ends both.
set -euo pipefail
cd "$(dirname "$0")/.."
export CORVANE_SAMPLE_DB_DIR; CORVANE_SAMPLE_DB_DIR=$(mktemp -d /tmp/corvane-sample.XXXXXX)
trap 'bash scripts/sample-db.sh stop >/dev/null 2>&1 || true; rm -rf "$CORVANE_SAMPLE_DB_DIR"' EXIT
fail() { echo "sample db: $*" >&2; exit 1; }

out=$(bash scripts/sample-db.sh start)
pw=$(cat "$CORVANE_SAMPLE_DB_DIR/password")
pg_port=$(cat "$CORVANE_SAMPLE_DB_DIR/pg/port"); my_port=$(cat "$CORVANE_SAMPLE_DB_DIR/mariadb/port")
grep -q "PostgreSQL: host 127.0.0.1, port $pg_port, database corvane_sample, user corvane, password $pw" <<<"$out" ||
  fail "start printed: $out"
grep -q "MariaDB (MySQL): host 127.0.0.1, port $my_port" <<<"$out" || fail "start printed: $out"
pg() { PGPASSWORD=$pw psql -h 127.0.0.1 -p "$pg_port" -U corvane -d corvane_sample -Atc "$1"; }
my() { mariadb --no-defaults -h127.0.0.1 -P"$my_port" -ucorvane -p"$pw" corvane_sample -N -e "$1"; }
[ "$(pg 'SELECT count(*) FROM bookshop.order_lines')" = 300 ] || fail "postgres order_lines"
[ "$(pg 'SELECT count(*) FROM bookshop.books')" = 200 ] || fail "postgres books"
[ "$(my 'SELECT count(*) FROM order_lines')" = 300 ] || fail "mariadb order_lines"
[ "$(my 'SELECT count(*) FROM book_sales')" -gt 0 ] || fail "mariadb view"
# A second start finds them running and changes nothing.
again=$(bash scripts/sample-db.sh start)
[ "$again" = "$out" ] || fail "second start printed: $again"
[ "$(pg 'SELECT count(*) FROM bookshop.customers')" = 100 ] || fail "second start"
bash scripts/sample-db.sh stop >/dev/null
status=$(bash scripts/sample-db.sh status)
[ "$status" = $'PostgreSQL stopped\nMariaDB stopped' ] || fail "after stop: $status"
echo "sample db: 1 passed, 0 failed"
