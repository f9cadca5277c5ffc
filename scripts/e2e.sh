#!/usr/bin/env bash
# Real-window tests: the program under Xvfb, driven through WebKitWebDriver. Each run uses a
# fresh HOME and XDG folders (tests/e2e/run.py). Pass -k NAME to run some cases only.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${CORVANE_BIN:-build/src/shell/gtk/corvane_pelmora}
if [ ! -x "$BIN" ]; then
  echo "e2e: $BIN is not built" >&2
  exit 1
fi
# The web process sandbox cannot start for root (CI); unprivileged runs keep it.
if [ "$(id -u)" -eq 0 ]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
# Under Xvfb WebKit's GPU painting runs on Mesa's software GL, whose worker thread has crashed the
# web process mid-case on a loaded machine; painting on the CPU has no such thread.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
export CORVANE_AUTOMATION=1
# The wizard's cases generate from the test PostgreSQL: start one unless the caller already has.
if [ -z "${CORVANE_TEST_PG_HOST:-}" ]; then
  source scripts/pg.sh
  pg_start
  trap pg_stop EXIT
fi
xvfb-run -a -s "-screen 0 1600x1200x24" python3 tests/e2e/run.py --binary "$BIN" "$@"
