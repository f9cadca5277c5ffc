#!/usr/bin/env bash
# Runs the sidecar road's tests (supervisor, router, streams, diagnostics) of the sanitizer build
# many copies at once, as CI's loaded machine does: COPIES at a time for ROUNDS rounds.
# A race that one quiet run hides shows up here. Not part of the test command: it takes minutes.
#   bash scripts/load_tests.sh [COPIES] [ROUNDS]
set -uo pipefail
cd "$(dirname "$0")/.."
COPIES=${1:-15}
ROUNDS=${2:-3}
BIN=build-asan/tests/corvane_tests
FILTER='SidecarSupervisor.*:RawSidecar.*:ExitStatusReason.*:Router.*:IpcCallErrorText.*:StreamsTest.*:StreamsNoSidecar.*:StreamsStandIn.*:Diagnostics*:LogTailTest.*:FrameRead.*:FrameWrite.*:LineSplitter.*'

if [ ! -x "$BIN" ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_APP=OFF \
    -DCORVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j"$(( $(nproc) / 2 ))" --target corvane_tests
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=$(mktemp -d /tmp/corvane-load.XXXXXX)
passed=0
failed=0
for round in $(seq "$ROUNDS"); do
  pids=()
  for copy in $(seq "$COPIES"); do
    "$BIN" --gtest_filter="$FILTER" >"$logs/r$round-c$copy.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "round $round copy $((i + 1)) failed:"
      grep -E '^\[  FAILED  \]|Failure|ERROR: AddressSanitizer|runtime error' "$logs/r$round-c$((i + 1)).log" | head -20
    fi
  done
  echo "round $round: $passed passed, $failed failed so far"
done
echo "$passed of $((COPIES * ROUNDS)) copies passed (logs in $logs)"
[ "$failed" -eq 0 ] && rm -rf "$logs"
[ "$failed" -eq 0 ]
