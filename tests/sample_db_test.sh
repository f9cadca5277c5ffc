#!/usr/bin/env bash
# The newcomer's sample databases: start makes them and prints the connection form's values, the
# values connect and the schema holds its rows, a second start keeps them, stop ends both. The
# password file initdb reads is its reader's alone while it exists.
set -euo pipefail
cd "$(dirname "$0")/.."
export CORVANE_SAMPLE_DB_DIR; CORVANE_SAMPLE_DB_DIR=$(mktemp -d /tmp/corvane-sample.XXXXXX)
shims=$(mktemp -d /tmp/corvane-sample-shims.XXXXXX)
trap 'bash scripts/sample-db.sh stop >/dev/null 2>&1 || true; rm -rf "$CORVANE_SAMPLE_DB_DIR" "$shims"' EXIT
fail() { echo "sample db: $*" >&2; exit 1; }

# As root the script runs initdb through runuser: a stand-in on PATH notes the password file's
# mode and owner at that moment, then runs the real one.
if [ "$(id -u)" -eq 0 ]; then
  cat >"$shims/runuser" <<SHIM
#!/usr/bin/env bash
for a in "\$@"; do
  case \$a in --pwfile=*) stat -c '%a %U' "\${a#--pwfile=}" >>"$shims/seen" ;; esac
done
exec $(command -v runuser) "\$@"
SHIM
  chmod 755 "$shims/runuser"
fi
out=$(PATH="$shims:$PATH" bash scripts/sample-db.sh start)
if [ "$(id -u)" -eq 0 ]; then
  [ "$(cat "$shims/seen")" = "600 postgres" ] || fail "initdb's password file was: $(cat "$shims/seen")"
fi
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
