#!/usr/bin/env bash
# Builds the project's wheel for one interpreter and installs it into that interpreter's
# test venv (made by scripts/setup.sh --tests), as a user would install it.
# Usage: scripts/install-wheel.sh 3.12 [pip wheel args...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
minor="$1"; shift
python=$(venv_python "$minor")
[[ -x "$python" ]] || { echo "install-wheel: no venv for $minor: run scripts/setup.sh --tests" >&2; exit 1; }
dist="build/dist/py$minor"
rm -rf "$dist"; mkdir -p build/dist
# The build tools are pinned in the venv, so the build needs nothing from outside.
"$python" -m pip wheel . --no-build-isolation --no-deps -q --disable-pip-version-check \
  -w "$dist" "$@" >"$dist.log" 2>&1 || { cat "$dist.log"; exit 1; }
"$python" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$dist"/*.whl \
  >>"$dist.log" 2>&1 || { cat "$dist.log"; exit 1; }
echo "install-wheel: $(basename "$dist"/*.whl) installed into build/venv/py$minor"
