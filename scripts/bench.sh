#!/usr/bin/env bash
# Builds for Python 3.12 and runs the benchmark (pyperf); arguments go to bench/bench_estimate.py
# (run from the root as python -m bench.bench_estimate). Its record, every row with its
# unrounded values, goes to build/bench-estimate.json (--record FILE names another).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
source scripts/env.sh
mkdir -p build
bash scripts/build.sh "$PY312" build/py3.12 >build/py3.12.build.log 2>&1 || { cat build/py3.12.build.log; exit 1; }
# The benchmark runs in the 3.12 test venv, which has pyperf (requirements/test.txt).
"${BENCH_PYTHON:-$(venv_python 3.12)}" -m bench.bench_estimate --module-dir build/py3.12/modules \
  --record build/bench-estimate.json "$@"
