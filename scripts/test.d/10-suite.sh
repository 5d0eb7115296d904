#!/usr/bin/env bash
# The pytest suite on Python 3.12, then 3.13, against the modules as users get them: the
# project's wheel, built, repaired to its manylinux tag, checked (twine, check-wheel-contents;
# the sdist too) and installed into the interpreter's test venv by scripts/install-wheel.sh.
# The test-only probe module comes from a CMake build of its own (build/py3.X/test_modules).
# On 3.12 (the release build) the whole suite runs; on 3.13 the tests that reach the compiled
# modules and the packaging tests (markers native and packaging, given in tests/conftest.py),
# not a frozen host again: the rest is plain Python that runs the same on either.
# Usage: scripts/test.d/10-suite.sh [pytest args...]   (default: tests; the selection by
# markers applies to them too)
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
  selection=()
  [[ "$minor" != 3.12 ]] && selection=(-m "(native or packaging) and not frozen")
  echo "--- pytest on Python $minor (built in $((SECONDS - start)) s)${selection:+: ${selection[1]}}"
  start=$SECONDS
  env -u SORVANE_MODULE_DIR SORVANE_TEST_MODULE_DIR="$PWD/$build_dir/test_modules" \
    "$(venv_python "$minor")" -m pytest -q -p no:cacheprovider -n "$(workers)" --dist loadgroup \
    "${selection[@]}" "${@:-tests}"
  echo "--- suite on Python $minor took $((SECONDS - start)) s"
done
