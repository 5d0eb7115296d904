#!/usr/bin/env bash
# Checks that every program a test stage calls is here, before the first stage starts, so
# that a missing one fails the test command in its first minute, named, not at its last
# stage. scripts/setup.sh --tests installs them: it asks this script which Debian packages
# are missing (--packages) and installs those.
# Usage: scripts/check-tools.sh              every missing program on one line each, exit 1
#        scripts/check-tools.sh --packages   the Debian packages of the missing programs
#                                            (the venvs are not checked), exit 0
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

# program   Debian package   who calls it
tools=(
  "g++ g++ the builds; 20-sanitizers (libasan, libubsan)"
  "cmake cmake the builds"
  "git git 40-static-analysis (git ls-files)"
  "chattr e2fsprogs 10-suite (the patcher's read-only folder test)"
  "valgrind valgrind 10-suite (the benchmark's instruction counts)"
  "chromium chromium 10-suite (the browser tests)"
  "clang++ clang 30-fuzz"
  "clang-tidy clang-tidy 40-static-analysis"
  "cppcheck cppcheck 40-static-analysis"
  "clang-format clang-format 40-static-analysis"
  "shellcheck shellcheck 40-static-analysis (the shell scripts)"
  "wine wine 50-windows"
  "wineserver wine 50-windows"
  "wineboot wine 50-windows"
  "wine64 wine64 50-windows (64-bit Windows programs)"
)
# The Windows cross-build's toolchain (zig, pefile) is no Debian package: it comes pinned
# from the package registry into the venv build/venv/windows-toolchain
# (requirements/windows-toolchain.txt), which scripts/setup.sh --tests makes.

# found PROGRAM: whether it can be run (wine64 is not on PATH: the wine command runs it)
found() {
  case "$1" in
    wine64) [[ -x /usr/lib/wine/wine64 ]] || command -v wine64 >/dev/null ;;
    chromium) [[ -x "${SORVANE_CHROMIUM:-/usr/bin/chromium}" ]] ;;
    *) command -v "$1" >/dev/null ;;
  esac
}

missing=() packages=()
for line in "${tools[@]}"; do
  read -r program package why <<<"$line"
  found "$program" && continue
  missing+=("check-tools: $program is missing (Debian package $package), called by $why")
  [[ " ${packages[*]} " == *" $package "* ]] || packages+=("$package")
done
if [[ "${1:-}" == "--packages" ]]; then
  echo "${packages[*]}"
  exit 0
fi

# The sanitizer runtimes come with g++ (gcc's libasan and libubsan).
if found g++; then
  for lib in libasan.so libubsan.so; do
    [[ -e "$(g++ -print-file-name="$lib")" ]] \
      || missing+=("check-tools: g++ has no $lib, called by 20-sanitizers")
  done
fi
# The interpreters and the venvs that scripts/setup.sh --tests makes.
for minor in 3.12 3.13; do
  [[ -x "$(venv_python "$minor")" ]] \
    || missing+=("check-tools: no test venv build/venv/py$minor (Python $minor), used by every stage")
done

if ((${#missing[@]})); then
  printf '%s\n' "${missing[@]}" >&2
  echo "check-tools: ${#missing[@]} missing; bash scripts/setup.sh --tests installs them" >&2
  exit 1
fi
echo "check-tools: every program the stages call is here"
