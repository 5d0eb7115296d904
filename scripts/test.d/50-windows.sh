#!/usr/bin/env bash
# The pytest suite on Windows: the official embeddable CPython 3.12 x64 under wine, against
# the cross-built cp312-cp312-win_amd64 wheel installed into that runtime.
#   scripts/windows/runtime.sh   the Windows CPython (hash-pinned) and the wineprefix
#   scripts/windows/build.sh     the zig cross-build (Universal CRT), the DLL import check, the wheel
# Then the engine's answers are compared with the Linux build's (scripts/windows/same_answers.py)
# and the frozen host of frozen/host.spec is frozen and started there. The test packages come
# from requirements/windows.txt, PyInstaller from requirements/windows-freeze.txt;
# scripts/windows/harness holds the stage's work-arounds for wine (sitecustomize.py).
# Usage: scripts/test.d/50-windows.sh [pytest args...]   (default: tests; of them, those
# with the marker platform)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
source scripts/windows/env.sh

start=$SECONDS
bash scripts/windows/runtime.sh
runtime_ready=$SECONDS
bash scripts/windows/build.sh >"$WIN_ROOT/build.log" 2>&1 || { cat "$WIN_ROOT/build.log"; exit 1; }
grep -E '^imports of |^make_wheel:' "$WIN_ROOT/build.log"
built=$SECONDS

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
# The stage's harness, for every Windows Python started here, also the children that the
# tests start with an environment of their own (no PYTHONPATH) or with a sitecustomize of
# their own: the .pth file puts its folder on the path and imports it.
printf '%s\nimport _stage_wine\n' "$(win_path "$WIN_HARNESS_DIR")" >"$site/_stage_harness.pth"
# PyInstaller (requirements/windows-freeze.txt) in a folder of its own, which only the frozen
# host's step below puts on PYTHONPATH: the suite's frozen-host tests skip there.
freeze_site="$WIN_ROOT/freeze-site"
want="$(sha256sum requirements/windows-freeze.txt | cut -d' ' -f1)"
if [[ "$(cat "$freeze_site/.requirements" 2>/dev/null)" != "$want" ]]; then
  rm -rf "$freeze_site"
  "$(venv_python 3.12)" -m pip install -q --disable-pip-version-check --platform win_amd64 \
    --python-version 3.12 --only-binary=:all: --no-deps --target "$freeze_site" \
    -r requirements/windows-freeze.txt >"$WIN_ROOT/pip-freeze.log" 2>&1 \
    || { cat "$WIN_ROOT/pip-freeze.log"; exit 1; }
  echo "$want" >"$freeze_site/.requirements"
fi
echo "--- Windows runtime and wheel ready in $((SECONDS - start)) s (runtime and wineprefix $((runtime_ready - start)) s, cross-build and wheel $((built - runtime_ready)) s, packages $((SECONDS - built)) s)"
# Each child that wine failed to start and the harness started again (_stage_wine.py).
export SORVANE_WINE_START_LOG
SORVANE_WINE_START_LOG="$(win_path "$WIN_ROOT/wine-start-retries.log")"
rm -f "$WIN_ROOT/wine-start-retries.log"

# The engine's answers on Windows are the Linux build's: estimates and a session for fixed
# seeds, and the error of a base unit of 0 (the Linux build of stage 10, else one made here).
start=$SECONDS
if [[ ! -d build/py3.12/modules ]]; then
  bash scripts/build.sh "$PY312" build/py3.12 >build/py3.12.build.log 2>&1 \
    || { cat build/py3.12.build.log; exit 1; }
fi
"$(venv_python 3.12)" scripts/windows/same_answers.py build/py3.12/modules >"$WIN_ROOT/answers-linux.txt"
: | wine "$WIN_PYTHON_DIR/python.exe" "$(win_path "$PWD/scripts/windows/same_answers.py")" 2>&1 \
  | tr -d '\r' >"$WIN_ROOT/answers-windows.txt"
if ! diff "$WIN_ROOT/answers-linux.txt" "$WIN_ROOT/answers-windows.txt"; then
  echo "50-windows: the Windows build answers otherwise than the Linux build (< Linux, > Windows)" >&2
  exit 1
fi
sed 's/^/  same on Linux and Windows: /' "$WIN_ROOT/answers-linux.txt"

# The frozen host: frozen/host.spec frozen by PyInstaller on the Windows runtime with the
# installed wheel and its hook, started twice and with values it refuses
# (tests/packaging/test_frozen.py).
: | env -u SORVANE_MODULE_DIR \
  PYTHONPATH="$(win_path "$WIN_HARNESS_DIR");$(win_path "$freeze_site")" \
  wine "$WIN_PYTHON_DIR/python.exe" -m pytest -q -p no:cacheprovider -n "$(workers)" --dist loadgroup \
    -rfEs tests/packaging/test_frozen.py 2>&1 | cat
[[ ${PIPESTATUS[1]} == 0 ]] || { wineserver -k 2>/dev/null || true; exit 1; }
echo "--- engine's answers and the frozen host on Windows took $((SECONDS - start)) s"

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
if [[ -s "$WIN_ROOT/wine-start-retries.log" ]]; then
  echo "--- wine failed to start $(wc -l <"$WIN_ROOT/wine-start-retries.log") children at first; each was started again ($WIN_ROOT/wine-start-retries.log)"
fi
exit "$status"
