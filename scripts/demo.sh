#!/usr/bin/env bash
# The main job: sets up, builds for Python 3.12, runs the demo against the simulated host.
# Arguments are handed to `python -m host_sim`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
mkdir -p build
bash scripts/build.sh "$PY312" build/py3.12 >/dev/null
SORVANE_MODULE_DIR="$PWD/build/py3.12/modules" "$PY312" -m host_sim "$@"
