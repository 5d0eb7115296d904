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
# zig's compiled C and C++ runtimes for the target (libc++, libc++abi, libunwind, the MinGW
# start-up code): the machine's, in zig's own default place, as pip's cache is. zig keys
# each entry by its inputs and locks it while it builds, so clones and builds at once share
# it; the first cross-build on a machine compiles them (about 75 s on 2 CPUs).
export ZIG_GLOBAL_CACHE_DIR="${ZIG_GLOBAL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zig}"
