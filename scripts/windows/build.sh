#!/usr/bin/env bash
# Cross-builds both modules and the test probe for win_amd64 with zig's clang (the pinned
# ziglang of requirements/windows-toolchain.txt, in the venv build/venv/windows-toolchain;
# the project's CMakeLists and cmake/zig-x86_64-windows-gnu.cmake): headers of the build
# interpreter (PY312) with the Windows pyconfig.h of third_party/windows-cpython-3.12 in place
# of its own, linked against an import library made from the Windows runtime's own
# python312.dll (scripts/windows/runtime.sh unpacks it). Then checks the DLLs each .pyd
# imports (the interpreter, KERNEL32 and the Universal CRT, nothing else) and assembles the
# cp312-cp312-win_amd64 wheel from the CMake install tree (scripts/windows/make_wheel.py).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
source scripts/windows/env.sh

mkdir -p build/venv "$WIN_ROOT"
ensure_venv "$PY312" "$WIN_TOOLCHAIN_VENV" requirements/windows-toolchain.txt
tools="$WIN_TOOLCHAIN_VENV/bin/python"
zig="$("$tools" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')"
echo "toolchain: zig $("$zig" version)"

# The import library of the runtime's python312.dll: a .def of its exports (pefile; data
# exports marked DATA), then zig's dlltool.
implib_dir="$WIN_ROOT/implib"
mkdir -p "$implib_dir"
if [[ ! -f "$implib_dir/libpython312.dll.a" || "$WIN_PYTHON_DIR/python312.dll" -nt "$implib_dir/libpython312.dll.a" ]]; then
  "$tools" scripts/windows/pe.py def "$WIN_PYTHON_DIR/python312.dll" >"$implib_dir/python312.def"
  "$zig" dlltool -m i386:x86-64 -d "$implib_dir/python312.def" -D python312.dll \
    -l "$implib_dir/libpython312.dll.a"
fi

# The headers: the build interpreter's include folder, its pyconfig.h replaced by the Windows
# one (Python.h includes "pyconfig.h" from its own folder first, so it must be a copy).
include_dir="$WIN_ROOT/include/python3.12"
rm -rf "$include_dir"; mkdir -p "$include_dir"
cp -r "$("$PY312" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"/. "$include_dir"
cp third_party/windows-cpython-3.12/pyconfig.h "$include_dir/pyconfig.h"
# A build folder configured with another toolchain (or another zig) is made anew.
toolchain="$PWD/cmake/zig-x86_64-windows-gnu.cmake"
if [[ -f "$WIN_BUILD_DIR/CMakeCache.txt" ]] \
   && ! grep -qxF "ZIG:UNINITIALIZED=$zig" "$WIN_BUILD_DIR/CMakeCache.txt"; then
  rm -rf "$WIN_BUILD_DIR"
fi
cmake -S . -B "$WIN_BUILD_DIR" --toolchain "$toolchain" \
  -DZIG="$zig" \
  -DCMAKE_BUILD_TYPE=Release \
  -DPython_INCLUDE_DIR="$include_dir" \
  -DPython_LIBRARY="$implib_dir/libpython312.dll.a" \
  -DSORVANE_TARGET_SOABI=cp312-win_amd64 >"$WIN_BUILD_DIR.configure.log" 2>&1 \
  || { cat "$WIN_BUILD_DIR.configure.log"; exit 1; }
cmake --build "$WIN_BUILD_DIR" -j "$(nproc)"

# Each module may import only the interpreter, KERNEL32 and the Universal CRT, the C runtime
# of the official CPython for Windows (never msvcrt.dll: two C runtimes in one process have
# separate heaps, errno, locale and stdio).
imports=$("$tools" scripts/windows/pe.py imports "$WIN_BUILD_DIR"/modules/*.pyd "$WIN_BUILD_DIR"/test_modules/*.pyd)
status=0
while read -r pyd dlls; do
  echo "imports of $pyd: $dlls"
  for dll in $dlls; do
    case "${dll,,}" in
      python312.dll | kernel32.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
      *) echo "  $pyd must not import $dll" >&2; status=1 ;;
    esac
  done
done <<<"$imports"
[[ $status == 0 ]] || exit 1

rm -rf "$WIN_ROOT/install" "$WIN_DIST_DIR"
cmake --install "$WIN_BUILD_DIR" --prefix "$WIN_ROOT/install" >/dev/null
"$(venv_python 3.12)" scripts/windows/make_wheel.py "$WIN_ROOT/install" "$WIN_DIST_DIR"
# The checks the Linux wheel passes (scripts/install-wheel.sh).
bin="$(dirname "$(venv_python 3.12)")"
"$bin/twine" check --strict "$WIN_DIST_DIR"/*.whl >/dev/null
"$bin/check-wheel-contents" --config pyproject.toml "$WIN_DIST_DIR"/*.whl >/dev/null
echo "make_wheel: twine check, check-wheel-contents: passed"
