#!/usr/bin/env bash
# ruff's lint and format check over every Python file (rules in pyproject.toml), no test
# module importing another (scripts/lint/test_imports.py), no import cycle in host_sim
# (scripts/lint/host_imports.py), shellcheck over scripts/, oxlint
# over the page's JavaScript as it is and as the patcher leaves it (scripts/lint/page_js.py,
# which needs the wheel that stage 10 installs), clang-tidy (checks in .clang-tidy) and
# cppcheck over every C++ source that the build compiles, both with warnings as errors, and
# clang-format (.clang-format) over every C++ file. The compile commands come from a
# configured (not built) tree of their own, build/tidy-py3.12.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh

missing=()
command -v clang-tidy >/dev/null || missing+=(clang-tidy)
command -v cppcheck >/dev/null || missing+=(cppcheck)
command -v shellcheck >/dev/null || missing+=(shellcheck)
command -v clang-format >/dev/null || command -v clang-format-14 >/dev/null || missing+=(clang-format)
if ((${#missing[@]})); then
  echo "40-static-analysis: ${missing[*]} missing: run bash scripts/setup.sh --tests" >&2
  exit 1
fi

echo "--- ruff"
# Pinned in requirements/test.txt, so it is in the 3.12 test venv (scripts/setup.sh --tests).
ruff="$(dirname "$(venv_python 3.12)")/ruff"
[[ -x "$ruff" ]] || { echo "40-static-analysis: no $ruff: run bash scripts/setup.sh --tests" >&2; exit 1; }
"$ruff" check --no-cache .
"$ruff" format --check --no-cache .
"$PY312" scripts/lint/test_imports.py  # no test module imports another
"$PY312" scripts/lint/host_imports.py  # no two modules of host_sim import each other
echo "--- shellcheck"
git ls-files -z 'scripts/*.sh' | xargs -0 shellcheck -x
echo "--- the page's JavaScript (oxlint, pinned in requirements/test.txt)"
"$(venv_python 3.12)" scripts/lint/page_js.py "$(dirname "$(venv_python 3.12)")/oxlint"

build_dir=build/tidy-py3.12
mkdir -p build
cmake -S . -B "$build_dir" -DPYTHON="$PY312" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$build_dir.configure.log" 2>&1 || { cat "$build_dir.configure.log"; exit 1; }
mapfile -t sources < <("$PY312" -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    print(entry["file"])' "$build_dir/compile_commands.json")
((${#sources[@]})) || { echo "40-static-analysis: no sources in the compile commands" >&2; exit 1; }

echo "--- clang-tidy on ${#sources[@]} sources"
# One process per source, in parallel; xargs fails if any of them does.
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(workers)" clang-tidy --quiet -p "$build_dir" 2>/dev/null

echo "--- cppcheck"
# The runtime's own headers are not read (cppcheck is meant to see project code only);
# its python library configuration tells cppcheck what the C API functions do instead.
mkdir -p "$build_dir/cppcheck"
cppcheck --project="$build_dir/compile_commands.json" --library=python --std=c++20 \
  --enable=warning,style,performance,portability --inline-suppr \
  --suppressions-list=scripts/cppcheck-suppressions.txt \
  --cppcheck-build-dir="$build_dir/cppcheck" --error-exitcode=1 -q
echo "--- clang-format"
format=$(command -v clang-format || command -v clang-format-14)
git ls-files -z '*.cpp' '*.hpp' '*.hpp.in' | xargs -0 "$format" --dry-run --Werror
echo "--- static analysis clean"
