#!/usr/bin/env bash
# Configures and builds both modules. Usage: scripts/build.sh PYTHON BUILD_DIR [cmake args...]
# The modules land in BUILD_DIR/modules.
set -euo pipefail
cd "$(dirname "$0")/.."
python="$1"; build_dir="$2"; shift 2
cmake -S . -B "$build_dir" -DPYTHON="$python" "$@" >"$build_dir.configure.log" 2>&1 \
  || { cat "$build_dir.configure.log"; exit 1; }
cmake --build "$build_dir" -j "$(nproc)"
