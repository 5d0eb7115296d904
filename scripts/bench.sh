#!/usr/bin/env bash
# Builds for Python 3.12 and runs the benchmark (pyperf); arguments go to bench/bench_estimate.py.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
mkdir -p build
bash scripts/build.sh "$PY312" build/py3.12 >build/py3.12.build.log 2>&1 || { cat build/py3.12.build.log; exit 1; }
# The benchmark runs on an environment of the same interpreter that has pyperf.
bench_python="${BENCH_PYTHON:-/work/venvs/py3.12/bin/python}"
if [[ ! -x "$bench_python" ]]; then
  bench_python="$PY312"
fi
"$bench_python" bench/bench_estimate.py --module-dir build/py3.12/modules "$@"
