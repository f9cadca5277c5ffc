#!/usr/bin/env bash
# A local PostgreSQL and MariaDB holding a small sample schema (scripts/sample/), for trying the
# program without a database of one's own. The data lives in the user's data folder, never in the
# checkout; the servers listen on 127.0.0.1 only.
#
#   bash scripts/sample-db.sh start [postgres|mariadb|both]   (default: both)
#   bash scripts/sample-db.sh stop
#   bash scripts/sample-db.sh status
#
# start prints what to type in the connection form. Run as root, the servers' folders go to
# /var/lib/corvane-pelmora-sample instead, since the database servers refuse to run as root and
# their own users cannot reach root's home. CORVANE_SAMPLE_DB_DIR names another folder.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
action=${1:-status}
which=${2:-both}

if [ -n "${CORVANE_SAMPLE_DB_DIR:-}" ]; then
  BASE=$CORVANE_SAMPLE_DB_DIR
elif [ "$(id -u)" -eq 0 ]; then
  BASE=/var/lib/corvane-pelmora-sample
else
  BASE="${XDG_DATA_HOME:-$HOME/.local/share}/com.corvane.pelmora/sample-db"
fi
mkdir -p "$BASE"
chmod 755 "$BASE"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The password is made once and kept beside the data, readable by its owner only.
password() {
  local f="$BASE/password"
  [ -s "$f" ] || { (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$f"); }
  cat "$f"
}
as_user() { if [ "$(id -u)" -eq 0 ]; then runuser -u "$1" -- "${@:2}"; else "${@:2}"; fi; }

pg_bin() { ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1; }
pg_running() { [ -f "$BASE/pg/data/postmaster.pid" ] && as_user postgres "$(pg_bin)/pg_ctl" -D "$BASE/pg/data" status >/dev/null 2>&1; }

pg_up() {
  local dir="$BASE/pg" bin; bin=$(pg_bin)
  [ -n "$bin" ] || { echo "PostgreSQL is not installed (Debian: postgresql)" >&2; return 1; }
  local pw; pw=$(password)
  if pg_running; then
    echo "PostgreSQL: host 127.0.0.1, port $(cat "$dir/port"), database corvane_sample, user corvane, password $pw (schema bookshop)"
    return 0
  fi
  mkdir -p "$dir"; [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
  if [ ! -d "$dir/data" ]; then
    # Made owner-only before the password goes in, and given to the one user that reads it.
    local pwfile; pwfile=$(umask 077; mktemp)
    [ "$(id -u)" -eq 0 ] && chown postgres "$pwfile"
    printf '%s' "$pw" > "$pwfile"
    as_user postgres "$bin/initdb" -D "$dir/data" -U corvane --pwfile="$pwfile" -A scram-sha-256 >/dev/null \
      || { rm -f "$pwfile"; return 1; }
    rm -f "$pwfile"
    free_port > "$dir/port"
    local fresh=1
  fi
  local port; port=$(cat "$dir/port")
  as_user postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir" start >/dev/null
  if [ -n "${fresh:-}" ]; then
    PGPASSWORD=$pw psql -q -h 127.0.0.1 -p "$port" -U corvane -d postgres -c "CREATE DATABASE corvane_sample" >/dev/null
    PGPASSWORD=$pw psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U corvane -d corvane_sample \
      -f "$ROOT/scripts/sample/sample_pg.sql" >/dev/null
  fi
  echo "PostgreSQL: host 127.0.0.1, port $port, database corvane_sample, user corvane, password $pw (schema bookshop)"
}

pg_down() {
  pg_running || return 0
  as_user postgres "$(pg_bin)/pg_ctl" -D "$BASE/pg/data" -m fast -w stop >/dev/null
  echo "PostgreSQL stopped"
}

my_running() { [ -f "$BASE/mariadb/pid" ] && kill -0 "$(cat "$BASE/mariadb/pid")" 2>/dev/null; }

my_up() {
  local dir="$BASE/mariadb"
  command -v mariadbd >/dev/null || { echo "MariaDB is not installed (Debian: mariadb-server)" >&2; return 1; }
  local pw; pw=$(password)
  if ! my_running; then
    mkdir -p "$dir"; chmod 755 "$dir"
    local user=(); [ "$(id -u)" -eq 0 ] && { chown mysql "$dir"; user=(--user=mysql); }
    if [ ! -d "$dir/data" ]; then
      as_user mysql mariadb-install-db --no-defaults --datadir="$dir/data" --auth-root-authentication-method=socket \
        --skip-test-db >"$dir/install.log" 2>&1
      free_port > "$dir/port"
      local fresh=1
    fi
    local port; port=$(cat "$dir/port")
    # setsid: the server outlives this script.
    as_user mysql setsid mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/sock" --pid-file="$dir/pid" \
      --bind-address=127.0.0.1 --port="$port" --skip-name-resolve --log-error="$dir/log" "${user[@]}" \
      </dev/null >>"$dir/log" 2>&1 &
    local admin i; admin=$(id -un)
    for i in $(seq 600); do
      mariadb-admin --no-defaults --socket="$dir/sock" -u"$admin" ping >/dev/null 2>&1 && break
      sleep 0.1
    done
    if [ -n "${fresh:-}" ]; then
      mariadb --no-defaults --socket="$dir/sock" -u"$admin" <<SQL
CREATE DATABASE corvane_sample;
CREATE USER 'corvane'@'127.0.0.1' IDENTIFIED BY '$pw';
GRANT ALL ON corvane_sample.* TO 'corvane'@'127.0.0.1';
SQL
      mariadb --no-defaults --socket="$dir/sock" -u"$admin" corvane_sample < "$ROOT/scripts/sample/sample_mysql.sql"
    fi
  fi
  echo "MariaDB (MySQL): host 127.0.0.1, port $(cat "$dir/port"), database corvane_sample, user corvane, password $pw"
}

my_down() {
  my_running || return 0
  local pid; pid=$(cat "$BASE/mariadb/pid")
  kill "$pid"
  local i; for i in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  echo "MariaDB stopped"
}

case "$action" in
  start)
    case "$which" in
      postgres) pg_up ;;
      mariadb | mysql) my_up ;;
      both) pg_up; my_up ;;
      *) echo "unknown engine '$which': postgres, mariadb or both" >&2; exit 2 ;;
    esac ;;
  stop) pg_down; my_down ;;
  status)
    if pg_running; then echo "PostgreSQL running on port $(cat "$BASE/pg/port")"; else echo "PostgreSQL stopped"; fi
    if my_running; then echo "MariaDB running on port $(cat "$BASE/mariadb/port")"; else echo "MariaDB stopped"; fi ;;
  *) echo "usage: $0 start [postgres|mariadb|both] | stop | status" >&2; exit 2 ;;
esac
