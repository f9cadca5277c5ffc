#!/usr/bin/env bash
# Installs what is missing, builds the page and the program, and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ -f web/package.json ]; then (cd web && npm run build); fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target corvane_pelmora
exec build/src/shell/gtk/corvane_pelmora "$@"
