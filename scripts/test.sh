#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++ tests (also under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of the core's threads under
# ThreadSanitizer), the page's lint, type check and unit tests,
# and the end-to-end tests of the real window under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

bash scripts/setup.sh

# Every stage runs even when an earlier one failed, so one run shows every failure.
failed=()
# Each stage says how long it took, so a slow one is seen at once.
took() { echo "-- $1: $((SECONDS - $2)) s"; }
stage() {
  local name=$1 start=$SECONDS; shift
  echo "== $name"
  if ! "$@"; then failed+=("$name"); echo "!! stage failed: $name"; fi
  took "$name" "$start"
}
# A build the later stages need: its failure ends the run.
build_step() {
  local name=$1 start=$SECONDS; shift
  echo "== $name"
  "$@"
  took "$name" "$start"
}

stage "format" bash scripts/format.sh
# Includes run one way through the program's layers; the check is tested on small trees first.
stage "layering" bash -c 'python3 tests/check_layers_test.py -q && python3 scripts/check_layers.py'

if [ -f web/package.json ]; then
  stage "page lint" bash -c 'cd web && npm run lint'
  stage "page type check" bash -c 'cd web && npm run typecheck'
  stage "page unit tests" bash -c 'cd web && npm test'
  stage "page build" bash -c 'cd web && npm run build'
fi

# Warnings are errors in the builds the tests use; a packager's Release build (below) keeps the
# compiler's defaults, and it must build too.
configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
}
build_step "build" configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON

build_step "build with sanitizers" configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
  -DCORVANE_BUILD_APP=OFF -DCORVANE_BUILD_BENCH=OFF -DCORVANE_WERROR=ON

# Only the core and the suites of its threads (router, supervisor, streams, logging): the
# option leaves out the program, the benchmarks, the fuzzers and every other suite.
build_step "build with ThreadSanitizer" configure_and_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_TSAN=ON -DCORVANE_WERROR=ON

stage "release build" bash -c 'cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build build-release -j'"$JOBS"' --target corvane_pelmora'


# Scratch PostgreSQL and MariaDB servers for the database tests, stopped on exit.
source scripts/pg.sh
source scripts/mysql.sh
trap 'pg_stop; mysql_stop' EXIT
pg_start
mysql_start

# The tests run inside their own D-Bus session with an unlocked keyring, so the credential-store
# road is real; nothing of the user's session is touched.
# Its keyring lives in a scratch data folder, so no run sees another's secrets.
# Tells the token-store test that the keyring it finds is this private one, never the user's.
export CORVANE_TEST_KEYRING=1
run_in_session() {
  local data; data=$(mktemp -d /tmp/corvane-session.XXXXXX)
  XDG_DATA_HOME="$data" dbus-run-session -- bash -c \
    'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "$@"' _ "$@"
  local rc=$?
  rm -rf "$data"
  return $rc
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

stage "tests" run_in_session ctest --test-dir build --output-on-failure -j"$JOBS"
stage "tests under sanitizers" run_in_session ctest --test-dir build-asan --output-on-failure -j"$JOBS"
# Without address-space randomisation: ThreadSanitizer's fixed memory layout does not fit every
# kernel's randomised mappings.
stage "tests under ThreadSanitizer" setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -j"$JOBS"

stage "sample database" bash tests/sample_db_test.sh
# The README's first screen as written: one test of each kind, the sample databases, one bundle.
stage "README commands" run_in_session /usr/bin/python3 tests/readme_test.py

# Every style of generated bundle on both engines, called by third-party clients and checked
# against its documents and the database (tests/conformance/run.py), after the comparisons it
# rests on; then property tests of the previews' query parameters and keys.
conformance() {
  node --test tests/conformance/ || return 1
  local rc=0
  /usr/bin/python3 tests/conformance/run.py || rc=1
  /usr/bin/python3 tests/conformance/properties.py || rc=1
  return $rc
}
stage "conformance" conformance

if [ -x scripts/e2e.sh ]; then
  stage "end to end" run_in_session bash scripts/e2e.sh
fi

# The README's run command on a fresh clone of the committed tree with a fresh HOME, until the
# program's sidecar answers: a build step that only a long-lived checkout has is caught here.
stage "first run" run_in_session python3 tests/e2e/first_run.py

if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all tests passed"
