# shellcheck shell=bash disable=SC2034  # sourced: the scripts that source this file read its variables
# Sourced by the Windows scripts (after scripts/env.sh): where the Windows runtime, its
# wineprefix, the cross-build and the Windows test packages live, all under build/windows.
WIN_ROOT="$PWD/build/windows"
WIN_PYTHON_DIR="$WIN_ROOT/cp312"          # the embeddable CPython 3.12 x64, unpacked
WIN_BUILD_DIR="$WIN_ROOT/build"           # the CMake cross-build
WIN_DIST_DIR="$WIN_ROOT/dist"             # the cp312-cp312-win_amd64 wheel
WIN_SITE_DIR="$WIN_ROOT/site-packages"    # test packages and the installed wheel
WIN_HARNESS_DIR="$PWD/scripts/windows/harness"
export WINEPREFIX="$WIN_ROOT/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko installer prompts

# win_path /unix/path -> Z:\unix\path, as Windows programs under wine see it
win_path() { echo "Z:${1//\//\\}"; }
WIN_TOOLCHAIN_VENV="$PWD/build/venv/windows-toolchain"   # ziglang and pefile (scripts/windows/build.sh)
export ZIG_GLOBAL_CACHE_DIR="$WIN_ROOT/zig-cache"       # zig's compiled C and C++ runtimes
