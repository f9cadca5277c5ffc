#!/usr/bin/env bash
# The house formatting: clang-format for C++ (.clang-format), black for Python (pyproject.toml).
# Without arguments it checks and lists what differs; with --fix it rewrites the files.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
[ "${1:-}" = "--fix" ] && fix=1

mapfile -t cpp < <(git ls-files '*.cpp' '*.hpp')
mapfile -t py < <(git ls-files '*.py')

rc=0
if ((fix)); then
  clang-format -i "${cpp[@]}"
  black --quiet "${py[@]}"
else
  clang-format --dry-run -Werror "${cpp[@]}" || rc=1
  black --check --quiet "${py[@]}" || { black --check "${py[@]}" 2>&1 | grep '^would reformat' || true; rc=1; }
fi
exit $rc
