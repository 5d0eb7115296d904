#!/usr/bin/env bash
# The pytest suite against modules built for Python 3.12, then 3.13.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
for python in "$PY312" "$PY313"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  build_dir="build/py$version"
  mkdir -p build
  bash scripts/build.sh "$python" "$build_dir"
  echo "--- pytest on Python $version"
  SORVANE_MODULE_DIR="$PWD/$build_dir/modules" "$python" tests/pytest_main.py -q -p no:cacheprovider tests
done
