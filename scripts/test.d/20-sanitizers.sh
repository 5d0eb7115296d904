#!/usr/bin/env bash
# The pytest suite against modules built with AddressSanitizer and UndefinedBehaviorSanitizer.
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded, the runtime's
# small-object allocator is replaced by malloc (so that ASan sees every object), and leak
# detection is off (the interpreter keeps much of its memory until exit by design; the suite
# checks leaks itself with sys.getallocatedblocks() in the plain build).
# The asserts stay in (the sanitized build has no NDEBUG), among them the runtime's invariant
# after each call of Python code.
# Usage: scripts/test.d/20-sanitizers.sh [pytest args...]   (default: tests; of them, those
# with the marker native)
# Runs on Python 3.12, then 3.13, in the test venvs (scripts/setup.sh --tests); the build
# named by SORVANE_MODULE_DIR takes precedence over the wheel installed there. Only the tests
# that reach the compiled modules run (marker native, given in tests/conftest.py): the browser,
# the simulated host's own Python, the packaging and the benchmark see nothing here that
# stage 10 does not (and a wheel or frozen build under the preloaded runtimes is slow enough
# for the build backend to give up on a busy machine).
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

for python in "$PY312" "$PY313"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  build_dir="build/asan-py$version"
  mkdir -p build
  bash scripts/build.sh "$python" "$build_dir" -DSORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  echo "--- pytest on Python $version, ASan and UBSan"
  start=$SECONDS
  LD_PRELOAD="$runtimes" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:strict_init_order=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    SORVANE_MODULE_DIR="$PWD/$build_dir/modules" \
    "$(venv_python "$version")" -m pytest -q -p no:cacheprovider -n "$(workers)" --dist loadgroup \
    -m native "${@:-tests}"
  echo "--- sanitized suite on Python $version took $((SECONDS - start)) s"
done
