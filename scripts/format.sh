#!/usr/bin/env bash
# The house formatting: clang-format for C++ (.clang-format), black for Python (pyproject.toml),
# prettier for the page (web/.prettierrc.json), pyflakes' checks (through flake8) for Python
# mistakes a formatter cannot see (unused or undefined names), and mypy's type check of the
# sidecar (pyproject.toml's [tool.mypy]). Without arguments it checks and lists what differs;
# with --fix it rewrites the files it can (the lint's and the type check's findings are left to the
# reader).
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
  (cd web && npx --no-install prettier --log-level warn --write .)
else
  clang-format --dry-run -Werror "${cpp[@]}" || rc=1
  black --check --quiet "${py[@]}" || { black --check "${py[@]}" 2>&1 | grep '^would reformat' || true; rc=1; }
  (cd web && npx --no-install prettier --log-level warn --check .) || rc=1
fi
# Only pyflakes' checks (F): the layout is black's.
/usr/bin/python3 -m flake8 --select=F "${py[@]}" || rc=1
# The sidecar's types: every module but those [tool.mypy] of pyproject.toml excludes.
(cd build-resources && /usr/bin/python3 -m mypy --config-file ../pyproject.toml --cache-dir ../build/mypy-cache) || rc=1
exit $rc
