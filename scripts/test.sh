#!/usr/bin/env bash
# Builds everything and runs every test: the stages in scripts/test.d, in order.
#
# The Windows stage's set-up (its runtime and wineprefix, and the cross-build: zig compiles
# its own runtimes for the target, mostly on one CPU) starts in the background with the fuzz
# stage, whose time is fixed (each target fuzzes for its seconds, on a busy CPU too), and goes
# on through the static analysis; the Windows stage waits for it and then runs the same steps
# itself, which find their work done (or fail there, with their own output). Its log is
# build/windows/prepare.log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
bash scripts/check-tools.sh
prepare=""
trap '[[ -n "$prepare" ]] && kill "$prepare" 2>/dev/null; true' EXIT
for stage in scripts/test.d/*.sh; do
  case "$stage" in
    */30-*)
      mkdir -p build/windows
      bash scripts/windows/prepare.sh >build/windows/prepare.log 2>&1 &
      prepare=$!
      ;;
    */50-*)
      [[ -z "$prepare" ]] || wait "$prepare" || true
      prepare=""
      ;;
  esac
  echo "=== ${stage#scripts/test.d/}"
  start=$SECONDS
  bash "$stage"
  echo "=== ${stage#scripts/test.d/} took $((SECONDS - start)) s"
done
echo "=== all test stages passed"
