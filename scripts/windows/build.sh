#!/usr/bin/env bash
# Cross-builds both modules and the test probe for win_amd64 with mingw-w64 (the project's
# CMakeLists and cmake/mingw-w64-x86_64.cmake): headers of the build interpreter (PY312) with
# the Windows pyconfig.h of third_party/windows-cpython-3.12 in place of its own, linked against an
# import library made from the Windows runtime's own python312.dll (scripts/windows/runtime.sh
# unpacks it). Then checks the DLLs each .pyd imports and assembles the
# cp312-cp312-win_amd64 wheel from the CMake install tree (scripts/windows/make_wheel.py).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
source scripts/windows/env.sh

implib_dir="$WIN_ROOT/implib"
mkdir -p "$implib_dir"
if [[ ! -f "$implib_dir/libpython312.dll.a" || "$WIN_PYTHON_DIR/python312.dll" -nt "$implib_dir/libpython312.dll.a" ]]; then
  (cd "$implib_dir" && gendef - "$WIN_PYTHON_DIR/python312.dll" >python312.def 2>/dev/null)
  x86_64-w64-mingw32-dlltool -d "$implib_dir/python312.def" -D python312.dll \
    -l "$implib_dir/libpython312.dll.a"
fi

# The headers: the build interpreter's include folder, its pyconfig.h replaced by the Windows
# one (Python.h includes "pyconfig.h" from its own folder first, so it must be a copy).
include_dir="$WIN_ROOT/include/python3.12"
rm -rf "$include_dir"; mkdir -p "$include_dir"
cp -r "$("$PY312" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"/. "$include_dir"
cp third_party/windows-cpython-3.12/pyconfig.h "$include_dir/pyconfig.h"
cmake -S . -B "$WIN_BUILD_DIR" --toolchain "$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DPython_INCLUDE_DIR="$include_dir" \
  -DPython_LIBRARY="$implib_dir/libpython312.dll.a" \
  -DSORVANE_TARGET_SOABI=cp312-win_amd64 >"$WIN_BUILD_DIR.configure.log" 2>&1 \
  || { cat "$WIN_BUILD_DIR.configure.log"; exit 1; }
cmake --build "$WIN_BUILD_DIR" -j "$(nproc)"

# Each module may import only the interpreter, KERNEL32 and the C runtime.
status=0
for pyd in "$WIN_BUILD_DIR"/modules/*.pyd "$WIN_BUILD_DIR"/test_modules/*.pyd; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$pyd" | sed -n 's/^\s*DLL Name: //p' | sort -u | tr '\n' ' ')
  echo "imports of $(basename "$pyd"): $dlls"
  for dll in $dlls; do
    case "${dll,,}" in
      python312.dll | kernel32.dll | msvcrt.dll | api-ms-win-crt-*.dll) ;;
      *) echo "  $(basename "$pyd") must not import $dll" >&2; status=1 ;;
    esac
  done
done
[[ $status == 0 ]] || exit 1

rm -rf "$WIN_ROOT/install" "$WIN_DIST_DIR"
cmake --install "$WIN_BUILD_DIR" --prefix "$WIN_ROOT/install" >/dev/null
"$(venv_python 3.12)" scripts/windows/make_wheel.py "$WIN_ROOT/install" "$WIN_DIST_DIR"
# The checks the Linux wheel passes (scripts/install-wheel.sh).
bin="$(dirname "$(venv_python 3.12)")"
"$bin/twine" check --strict "$WIN_DIST_DIR"/*.whl >/dev/null
"$bin/check-wheel-contents" --config pyproject.toml "$WIN_DIST_DIR"/*.whl >/dev/null
echo "make_wheel: twine check, check-wheel-contents: passed"
