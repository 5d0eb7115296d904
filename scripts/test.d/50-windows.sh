#!/usr/bin/env bash
# The pytest suite on Windows: the official embeddable CPython 3.12 x64 under wine, against
# the cross-built cp312-cp312-win_amd64 wheel installed into that runtime.
#   scripts/windows/runtime.sh   the Windows CPython (hash-pinned) and the wineprefix
#   scripts/windows/build.sh     the mingw-w64 cross-build, the DLL import check, the wheel
# The test packages come from requirements/windows.txt; scripts/windows/harness holds the
# stage's work-arounds for wine (sitecustomize.py).
# Usage: scripts/test.d/50-windows.sh [pytest args...]   (default: tests; of them, those
# with the marker platform)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
source scripts/windows/env.sh

start=$SECONDS
bash scripts/windows/runtime.sh
bash scripts/windows/build.sh >"$WIN_ROOT/build.log" 2>&1 || { cat "$WIN_ROOT/build.log"; exit 1; }
grep -E '^imports of |^make_wheel:' "$WIN_ROOT/build.log"

site="$WIN_PYTHON_DIR/Lib/site-packages"
pip=("$(venv_python 3.12)" -m pip install -q --disable-pip-version-check --platform win_amd64
     --python-version 3.12 --only-binary=:all: --no-deps --target "$site")
want="$(sha256sum requirements/windows.txt | cut -d' ' -f1)"
if [[ "$(cat "$site/.requirements" 2>/dev/null)" != "$want" ]]; then
  rm -rf "$site"
  "${pip[@]}" -r requirements/windows.txt >"$WIN_ROOT/pip.log" 2>&1 || { cat "$WIN_ROOT/pip.log"; exit 1; }
  echo "$want" >"$site/.requirements"
fi
# The wheel, installed into the runtime's site-packages as a Windows host would get it.
"${pip[@]}" --upgrade "$WIN_DIST_DIR"/*.whl >"$WIN_ROOT/pip-wheel.log" 2>&1 \
  || { cat "$WIN_ROOT/pip-wheel.log"; exit 1; }
echo "--- Windows runtime and wheel ready in $((SECONDS - start)) s"

# A Windows Python under wine needs pipes, not files or a terminal, for its standard
# streams: stdin from an empty pipe, stdout and stderr through cat. The tests of platform
# code run (marker platform, given in tests/conftest.py), the leak checks at 50 calls a round.
start=$SECONDS
workers=${SORVANE_WINDOWS_WORKERS:-$(workers)}
set +e
: | env -u SORVANE_MODULE_DIR \
  PYTHONPATH="$(win_path "$WIN_HARNESS_DIR")" \
  SORVANE_TEST_MODULE_DIR="$(win_path "$WIN_BUILD_DIR/test_modules")" \
  SORVANE_LEAK_CALLS="${SORVANE_LEAK_CALLS:-50}" \
  wine "$WIN_PYTHON_DIR/python.exe" -m pytest -q -p no:cacheprovider -n "$workers" --dist loadgroup \
    -rfEs -m platform "${@:-tests}" 2>&1 | cat
status=${PIPESTATUS[1]}
set -e
wineserver -k 2>/dev/null || true   # whatever the suite left running in the stage's own prefix
echo "--- suite on Windows took $((SECONDS - start)) s"
exit "$status"
