#!/usr/bin/env bash
# The pytest suite on Python 3.12, then 3.13, against the modules as users get them: the
# project's wheel, built, repaired to its manylinux tag, checked (twine, check-wheel-contents;
# the sdist too) and installed into the interpreter's test venv by scripts/install-wheel.sh.
# The test-only probe module comes from a CMake build of its own (build/py3.X/test_modules).
# Usage: scripts/test.d/10-suite.sh [pytest args...]   (default: the whole suite)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
for python in "$PY312" "$PY313"; do
  minor=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  build_dir="build/py$minor"
  mkdir -p build
  start=$SECONDS
  bash scripts/build.sh "$python" "$build_dir" >"$build_dir.build.log" 2>&1 \
    || { cat "$build_dir.build.log"; exit 1; }
  bash scripts/install-wheel.sh "$minor"
  echo "--- pytest on Python $minor (built in $((SECONDS - start)) s)"
  start=$SECONDS
  env -u SORVANE_MODULE_DIR SORVANE_TEST_MODULE_DIR="$PWD/$build_dir/test_modules" \
    "$(venv_python "$minor")" -m pytest -q -p no:cacheprovider -n auto --dist loadgroup "${@:-tests}"
  echo "--- suite on Python $minor took $((SECONDS - start)) s"
done
