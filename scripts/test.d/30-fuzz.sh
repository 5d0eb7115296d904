#!/usr/bin/env bash
# Coverage-guided fuzzing with atheris: each target of fuzz/ against a clang build of the
# modules with libFuzzer coverage, ASan and UBSan (build/fuzz-py3.12). Each run first replays
# the kept corpus fuzz/corpus/<target> (merged and minimized: every file adds coverage the
# others lack), then fuzzes from there for a short while, so that its time goes to coverage
# the corpus does not have yet; what it finds new it adds to a working copy in
# build/fuzz-corpus/<target>. A finding is written as build/fuzz-findings/<target>/crash-*
# and fails the stage.
#
# Environment:
#   SORVANE_FUZZ_SECONDS  time per target, the replay included (default 20)
#   SORVANE_FUZZ_TARGETS  targets to run (default: settings simulator patcher)
#   SORVANE_FUZZ_MERGE    1: after each target's run, merge the kept corpus and the working
#                         copy into a new minimized kept corpus (libFuzzer -merge=1), to be
#                         committed: after a longer run, for example
#                         SORVANE_FUZZ_MERGE=1 SORVANE_FUZZ_SECONDS=600 bash scripts/test.d/30-fuzz.sh -jobs=4 -workers=4
#   FUZZ_PYTHON           a Python 3.12 with atheris (default: the venv build/venv/fuzz-py3.12,
#                         made again from requirements/fuzz.txt when it or the interpreter
#                         changes)
# Extra arguments go to libFuzzer (for example -runs=1000 or -jobs=4).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/env.sh

seconds="${SORVANE_FUZZ_SECONDS:-20}"
merge="${SORVANE_FUZZ_MERGE:-0}"
read -r -a targets <<<"${SORVANE_FUZZ_TARGETS:-settings simulator patcher}"
command -v clang++ >/dev/null \
  || { echo "30-fuzz: clang++ is missing: run bash scripts/setup.sh --tests" >&2; exit 1; }

mkdir -p build/venv
python="${FUZZ_PYTHON:-}"
if [[ -z "$python" ]]; then
  venv=build/venv/fuzz-py3.12
  python="$venv/bin/python"
  ensure_venv "$PY312" "$venv" requirements/fuzz.txt
fi

build_dir=build/fuzz-py3.12
bash scripts/build.sh "$PY312" "$build_dir" -DCMAKE_CXX_COMPILER=clang++ -DSORVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build_dir.build.log" 2>&1 \
  || { cat "$build_dir.build.log"; exit 1; }

# atheris's documented set-up for native extensions: its ASan runtime with libFuzzer
# preloaded, the runtime's allocator replaced by malloc, leaks not reported (the
# interpreter keeps much of its memory until exit).
runtime="$("$python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
[[ -e "$runtime" ]] || { echo "30-fuzz: $runtime not found" >&2; exit 1; }

# Each target runs in build/fuzz-run/<target>, where libFuzzer's -jobs leaves its
# fuzz-<job>.log files; a job runs the target file itself (executable, with
# "#!/usr/bin/env python3"), so the interpreter's folder comes first on PATH; the
# targets import testkit and fuzz from the root and the engine the fake host modules,
# all through PYTHONPATH.
root="$PWD"
python="$(command -v "$python")"
python="$(cd "$(dirname "$python")" && pwd)/$(basename "$python")"
# fuzz TARGET LOG ARGS...: the target with the stage's environment, in its run folder.
fuzz() {
  local target="$1" log="$2"
  shift 2
  (cd "$root/build/fuzz-run/$target" && PATH="$(dirname "$python"):$PATH" LD_PRELOAD="$runtime" \
    PYTHONMALLOC=malloc PYTHONPATH="$root:$root/testkit/fakes/modules" \
    ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=64:allocator_may_return_null=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    SORVANE_MODULE_DIR="$root/$build_dir/modules" \
    "$python" "$root/fuzz/fuzz_$target.py" "$@") >"$log" 2>&1
}

# fuzz_target TARGET: one target's replay and fuzzing (and merge, if asked), its report on
# standard output; status 1 when it found a fault or the merge failed.
fuzz_target() {
  local target="$1"
  local kept="$root/fuzz/corpus/$target"
  local corpus="$root/build/fuzz-corpus/$target"
  local findings="$root/build/fuzz-findings/$target"
  local run="$root/build/fuzz-run/$target"
  local log="$root/build/fuzz-$target.log"
  rm -f "$run"/fuzz-*.log
  mkdir -p "$corpus" "$findings" "$run"
  echo "--- fuzz_$target: the $(find "$kept" -type f | wc -l) inputs kept, then fuzzing, for ${seconds} s"
  # New inputs go to the first folder: the kept corpus is read only.
  if fuzz "$target" "$log" "$corpus" "$kept" -max_total_time="$seconds" -rss_limit_mb=4096 \
      -timeout=60 -artifact_prefix="$findings/" -print_final_stats=1 "${extra[@]}"; then
    # (with -jobs, the log holds each job's log too)
    grep -E "INITED|DONE +cov|^stat::number_of_executed_units|^stat::peak_rss_mb" "$log" || true
  else
    echo "30-fuzz: fuzz_$target found a fault (see $log, $run and $findings):"
    tail -n 40 "$log"
    return 1
  fi
  if [[ "$merge" == 1 ]]; then
    local merged="$root/build/fuzz-merged/$target"
    rm -rf "$merged"
    mkdir -p "$merged"
    fuzz "$target" "$root/build/fuzz-merge-$target.log" -merge=1 -rss_limit_mb=4096 \
      -timeout=60 "$merged" "$kept" "$corpus" \
      || { echo "30-fuzz: the merge of fuzz_$target failed:"
           tail -n 20 "$root/build/fuzz-merge-$target.log"; return 1; }
    grep -E "MERGE-OUTER: [0-9]+ new files" "$root/build/fuzz-merge-$target.log" || true
    rm -rf "$kept"
    mv "$merged" "$kept"
    echo "--- fuzz/corpus/$target: $(find "$kept" -type f | wc -l) inputs"
  fi
}

# The targets run side by side, as many at once as this process has CPUs (each target is
# one process of one thread unless -jobs says otherwise), each for its own ${seconds} s;
# their reports follow in the order of the targets.
extra=("$@")
at_once="$(workers)"
for target in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= at_once )); do wait -n || true; done
  report="$root/build/fuzz-report-$target"
  rm -f "$report".txt "$report".failed
  { fuzz_target "$target" >"$report.txt" 2>&1 || touch "$report.failed"; } &
done
wait
status=0
for target in "${targets[@]}"; do
  report="$root/build/fuzz-report-$target"
  if [[ -e "$report.failed" ]]; then
    status=1
    cat "$report.txt" >&2
  else
    cat "$report.txt"
  fi
done
exit "$status"
