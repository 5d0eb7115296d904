#!/usr/bin/env bash
# Builds everything and runs every test: the stages in scripts/test.d, in order.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
bash scripts/check-tools.sh
for stage in scripts/test.d/*.sh; do
  echo "=== ${stage#scripts/test.d/}"
  start=$SECONDS
  bash "$stage"
  echo "=== ${stage#scripts/test.d/} took $((SECONDS - start)) s"
done
echo "=== all test stages passed"
