#!/usr/bin/env bash
# The pytest suite against modules built with AddressSanitizer and UndefinedBehaviorSanitizer.
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded, the runtime's
# small-object allocator is replaced by malloc (so that ASan sees every object), and leak
# detection is off (the interpreter keeps much of its memory until exit by design; the suite
# checks leaks itself with sys.getallocatedblocks() in the plain build).
# The asserts stay in (the sanitized build has no NDEBUG), among them the runtime's invariant
# after each call of Python code.
# Usage: scripts/test.d/20-sanitizers.sh [pytest args...]   (default: the whole suite)
# The pytest arguments pass through (e.g. -n 4 for pytest-xdist); without a test path among
# them the whole suite runs. pytest is the interpreter's own when it has pytest and
# pytest-xdist, else that of the test venv $SORVANE_VENV_ROOT/pyX.Y (default /work/venvs),
# else Debian's through tests/pytest_main.py.
# Runs on Python 3.12, then 3.13; each takes about two minutes here.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh
command -v g++ >/dev/null || { echo "20-sanitizers: g++ is missing" >&2; exit 1; }

runtimes=""
for lib in libasan.so libubsan.so; do
  path=$(g++ -print-file-name="$lib")
  [[ -e "$path" ]] || { echo "20-sanitizers: $lib not found (g++ -print-file-name)" >&2; exit 1; }
  runtimes+="${runtimes:+ }$(realpath "$path")"
done

args=("$@")
has_path=false
for arg in "${args[@]}"; do
  [[ -e "${arg%%::*}" ]] && has_path=true
done
$has_path || args+=(tests)

# The command that runs pytest under the interpreter $1 (or a venv made from it).
pytest_for() {
  local python="$1" version="$2"
  local venv_python="${SORVANE_VENV_ROOT:-/work/venvs}/py$version/bin/python"
  if "$python" -c 'import pytest, xdist' 2>/dev/null; then
    pytest_command=("$python" -m pytest)
  elif [[ -x "$venv_python" ]] && "$venv_python" -c 'import pytest, xdist' 2>/dev/null; then
    pytest_command=("$venv_python" -m pytest)
  else
    pytest_command=("$python" tests/pytest_main.py)
  fi
}

for python in "$PY312" "$PY313"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  build_dir="build/asan-py$version"
  mkdir -p build
  bash scripts/build.sh "$python" "$build_dir" -DSORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  pytest_for "$python" "$version"
  echo "--- pytest on Python $version, ASan and UBSan (${pytest_command[*]})"
  start=$SECONDS
  LD_PRELOAD="$runtimes" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:strict_init_order=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    SORVANE_MODULE_DIR="$PWD/$build_dir/modules" \
    "${pytest_command[@]}" -q -p no:cacheprovider "${args[@]}"
  echo "--- sanitized suite on Python $version took $((SECONDS - start)) s"
done
