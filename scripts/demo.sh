#!/usr/bin/env bash
# The main job: sets up, builds for Python 3.12, runs the demo against the simulated host.
# Arguments are handed to `python -m host_sim` (none: all four subcommands; --help: the options).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
mkdir -p build
bash scripts/build.sh "$PY312" build/py3.12 >build/py3.12.build.log 2>&1 \
  || { cat build/py3.12.build.log; exit 1; }
SORVANE_MODULE_DIR="$PWD/build/py3.12/modules" "$PY312" -m host_sim "$@"
