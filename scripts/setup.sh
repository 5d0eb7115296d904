#!/usr/bin/env bash
# Installs what the build and the tests need and is missing on this machine.
# Usage: scripts/setup.sh            the compiler and CMake (enough for the demo)
#        scripts/setup.sh --tests    also every program a test stage calls (the list is
#                                    scripts/check-tools.sh's: Chromium, valgrind, clang,
#                                    clang-tidy, cppcheck, clang-format, wine, wine64...),
#                                    for Python 3.12 and 3.13 a venv build/venv/py3.X with
#                                    requirements/test.txt, the fuzzing venv
#                                    build/venv/fuzz-py3.12 (atheris) and the Windows
#                                    cross-build's build/venv/windows-toolchain (zig)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

tests=0
[[ "${1:-}" == "--tests" ]] && tests=1

packages=()
command -v g++ >/dev/null || packages+=(g++)
command -v cmake >/dev/null || packages+=(cmake)
pythons=("$PY312")
((tests)) && pythons+=("$PY313")
for i in "${!pythons[@]}"; do
  minor=$((i == 0 ? 12 : 13))
  if [[ -z "${pythons[$i]}" ]]; then
    # Neither pyenv nor Debian has it yet: Debian's, with its headers and venv.
    packages+=("python3.$minor" "python3.$minor-dev" "python3.$minor-venv")
  elif [[ "${pythons[$i]}" == /usr/bin/* ]]; then
    for pkg in "python3.$minor-dev" "python3.$minor-venv"; do
      dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
        || packages+=("$pkg")
    done
  fi
done
if ((tests)); then
  read -r -a more <<<"$(bash scripts/check-tools.sh --packages)"
  for pkg in "${more[@]}"; do
    [[ " ${packages[*]} " == *" $pkg "* ]] || packages+=("$pkg")
  done
fi
if ((${#packages[@]})); then
  echo "setup: installing ${packages[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}" >/dev/null
  source scripts/env.sh
fi
[[ -n "$PY312" ]] || { echo "setup: no Python 3.12 found" >&2; exit 1; }
((tests)) || exit 0
[[ -n "$PY313" ]] || { echo "setup: no Python 3.13 found" >&2; exit 1; }

# One venv per interpreter, made again when requirements/test.txt or the interpreter changes;
# the same for the fuzzer's and for the Windows stage's cross-build toolchain (zig: its
# clang, libc++ and the Universal CRT's import libraries for x86_64-windows-gnu, and pefile,
# pinned). The four are made side by side: pip spends most of its time waiting.
pids=()
for python in "$PY312" "$PY313"; do
  minor=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  ensure_venv "$python" "build/venv/py$minor" requirements/test.txt &
  pids+=($!)
done
ensure_venv "$PY312" build/venv/fuzz-py3.12 requirements/fuzz.txt &
pids+=($!)
ensure_venv "$PY312" build/venv/windows-toolchain requirements/windows-toolchain.txt &
pids+=($!)
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit "$status"
