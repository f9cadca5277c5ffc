#!/usr/bin/env bash
# Installs what is missing, builds the page and the program (with the sidecar's python
# environment, build-resources/python), and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ -f web/package.json ]; then (cd web && npm run build); fi
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
# The program's target depends on everything it needs at run time, the sidecar's environment included.
cmake --build build -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target corvane_pelmora
exec build/src/shell/gtk/corvane_pelmora "$@"
