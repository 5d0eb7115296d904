#!/usr/bin/env bash
# Builds everything and runs every test: the stages in scripts/test.d, in order.
#
# The Windows stage's set-up (its runtime and wineprefix, and the cross-build: zig compiles
# its own runtimes for the target, mostly on one CPU, about 90 s of CPU time) starts in the
# background at the lowest priority (nice 19, idle I/O class), so that it takes only the time
# the stages before it leave unused; the Windows stage waits for it, then runs the same steps
# itself, which find their work done (or fail there, with their own output). Its log is
# build/windows/prepare.log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
bash scripts/check-tools.sh
mkdir -p build/windows
# In a process group of its own (setsid), so that a run that stops early ends it with its
# compilers.
setsid nice -n 19 ionice -c 3 -t bash scripts/windows/prepare.sh >build/windows/prepare.log 2>&1 &
prepare=$!
trap '[[ -n "$prepare" ]] && kill -- -"$prepare" 2>/dev/null; true' EXIT
for stage in scripts/test.d/*.sh; do
  if [[ "$stage" == */50-* && -n "$prepare" ]]; then
    start=$SECONDS
    wait "$prepare" || true
    prepare=""
    echo "=== the Windows stage's set-up in the background: waited $((SECONDS - start)) s for its end"
  fi
  echo "=== ${stage#scripts/test.d/}"
  start=$SECONDS
  bash "$stage"
  echo "=== ${stage#scripts/test.d/} took $((SECONDS - start)) s"
done
echo "=== all test stages passed"
