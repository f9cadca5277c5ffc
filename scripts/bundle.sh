#!/usr/bin/env bash
# One bundle from the sample database, without the window: starts the sample databases
# (scripts/sample-db.sh, kept running; `bash scripts/sample-db.sh stop` ends them), then the
# stand-in sidecar, which generates the bundle of the sample's tables; the bundle is copied to OUT.
#
#   bash scripts/bundle.sh [STYLE] [postgres|mariadb] [OUT]
#
# STYLE is one of config/api_styles.json's ids (rest by default). OUT must not exist yet; without
# it the bundle goes to build/bundle-STYLE-DATABASE, replacing the one an earlier run left there.
set -euo pipefail
cd "$(dirname "$0")/.."
style=${1:-rest}
which=${2:-postgres}
if [ -n "${3:-}" ]; then out=$3; else out=build/bundle-$style-$which; rm -rf "$out"; fi
case $which in
  postgres) engine=postgres; schema=bookshop; pattern='^PostgreSQL: host ' ;;
  mariadb) engine=mysql; schema=corvane_sample; pattern='^MariaDB (MySQL): host ' ;;
  *) echo "bundle: unknown database '$which': postgres or mariadb" >&2; exit 2 ;;
esac
line=$(bash scripts/sample-db.sh start "$which" | grep -F -- "${pattern#^}" | head -n 1) || true
[ -n "$line" ] || { echo "bundle: the sample database did not start" >&2; exit 1; }
# "...: host H, port P, database D, user U, password W" as sample-db.sh prints it.
field() { sed -E "s/.*[:,] $1 ([^ ,]+).*/\1/" <<<"$line"; }
pwfile=$(umask 077; mktemp)
trap 'rm -f "$pwfile"' EXIT
field password > "$pwfile"
mkdir -p "$(dirname "$out")"
/usr/bin/python3 scripts/bundle.py --style "$style" --engine "$engine" --host "$(field host)" \
  --port "$(field port)" --database "$(field database)" --user "$(field user)" \
  --password-file "$pwfile" --schema "$schema" "$out"
