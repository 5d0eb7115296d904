#!/usr/bin/env bash
# The Windows stage's set-up ahead of the stage: the runtime and its wineprefix
# (scripts/windows/runtime.sh), then the cross-build and its wheel (scripts/windows/build.sh).
# scripts/test.sh runs it in the background, at the lowest priority, while the other stages
# run; the stage runs both steps again, which then find their work done.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/windows/runtime.sh
bash scripts/windows/build.sh
