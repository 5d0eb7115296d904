"""The benchmarks run and judge their rows: one tiny pyperf run, and the callgrind counts.

No time is judged here: whether a timed row meets its target depends on the machine. What
is checked is each benchmark's own arithmetic, on the record it writes (--record): every row
it must give is there, measured or saying why not; each figure follows from the unrounded
values measured, by this file's own arithmetic; each verdict follows from the figure and
the target; the printed table and the exit status say the same. Instruction counts are
deterministic, so their rows are judged: a slower engine fails them here. And the counts
come from the counted call alone.
"""

import json
import math
import shutil
import statistics
import sys
import types

import pytest

from testkit.paths import ROOT
from testkit import processes
from testkit.support import LONG_RUN_TIMEOUT

pytest.importorskip("pyperf")
pytestmark = [
    pytest.mark.bench,
    # The benchmarks measure the Linux build; under wine Windows' clock reads 0 s for their
    # short timed loops, which pyperf refuses.
    pytest.mark.skipif(sys.platform == "win32", reason="the benchmarks time the Linux build"),
]

VERSION = f"{sys.version_info[0]}.{sys.version_info[1]}"
HAS_VALGRIND = shutil.which("valgrind") is not None


@pytest.fixture(scope="module")
def probe_dir(test_module_dir):
    folder = test_module_dir
    assert sorted(folder.glob("_sorvane_probe*")), (
        f"the test-only module _sorvane_probe is not built in {folder}"
    )
    return folder


def _pairs(values):
    return list(zip(values["a"], values["b"], strict=True))


# Each formula a benchmark names, computed here again from the row's inputs and values.
RECOMPUTE = {
    "median of per-round a / b": lambda inputs, values: statistics.median(
        a / b for a, b in _pairs(values)
    ),
    "median of per-round (a - b) / spins, ns": lambda inputs, values: statistics.median(
        (a - b) * 1e9 / inputs["spins"] for a, b in _pairs(values)
    ),
    "(a - b) / spins": lambda inputs, values: (values["a"] - values["b"]) / inputs["spins"],
    "a / b": lambda inputs, values: values["a"] / values["b"],
    "a / spins": lambda inputs, values: values["a"] / inputs["spins"],
    "max of a, ms": lambda inputs, values: 1000 * max(values["a"]),
    "longest gap between the times a, ms": lambda inputs, values: (
        1000 * max(b - a for a, b in zip(values["a"][:-1], values["a"][1:], strict=True))
    ),
}


def bounds_of(text):
    """(low, high) of a target written as "<= T", ">= T" or "within P %" (None: no bound)."""
    kind, number, *_ = text.split()
    bound = float(number)
    if kind == "<=":
        return None, bound
    if kind == ">=":
        return bound, None
    assert kind == "within", text
    return round(1 - bound / 100, 12), round(1 + bound / 100, 12)


def counts_instructions(name):
    """Whether the row of this name is judged by instruction counts (the live session's
    rows are counts only)."""
    return "instructions" in name or name.startswith("5 ")


def run_benchmark(module, record, *args):
    done = processes.run(
        [sys.executable, "-m", module, *map(str, args), "--record", str(record)],
        timeout=LONG_RUN_TIMEOUT,
        cwd=ROOT,
    )
    assert record.exists(), f"{module} wrote no record (exit {done.returncode}):\n{done.stderr}"
    return done, json.loads(record.read_text())


def run_estimate_benchmark(module_dir, probe_dir, tmp_path, *args):
    """The estimate benchmark on one value and the short grid, quiet, with `args` added."""
    return run_benchmark(
        "bench.bench_estimate",
        tmp_path / "estimate.json",
        "--module-dir",
        module_dir,
        "--probe-dir",
        probe_dir,
        "--debug-single-value",
        *args,
        "--short-grid",
        "--quiet",
    )


def check_record(done, record):
    """Every figure and verdict of the record recomputed from its unrounded values, the
    printed table and the exit status against the record; the rows, by name."""
    rows = record["rows"]
    for row in rows:
        if row["verdict"].startswith("not measured: "):
            assert row["shown"] == row["verdict"] and "figure" not in row, row
            continue
        low, high = bounds_of(row["target"]["text"])
        assert (row["target"]["low"], row["target"]["high"]) == (low, high), row
        figure = RECOMPUTE[row["formula"]](row["inputs"], row["values"])
        assert row["figure"] == pytest.approx(figure, rel=1e-12, abs=1e-12), row
        met = (low is None or low <= row["figure"]) and (high is None or row["figure"] <= high)
        assert row["verdict"] == ("pass" if met else "MISS"), row
    missed = sum(row["verdict"] == "MISS" for row in rows)
    unmeasured = sum(row["verdict"] != "MISS" and row["verdict"] != "pass" for row in rows)
    assert done.returncode == record["exit status"] == (1 if missed else 0), done.stderr

    lines = done.stdout.splitlines()
    header = lines.index(next(line for line in lines if line.startswith("measurement")))
    assert lines[header - 1] == record["heading"]
    printed = lines[header + 1 : -1]
    assert len(printed) == len(rows), (printed, rows)
    for line, row in zip(printed, rows, strict=True):
        result = row["verdict"] if row["verdict"] in ("pass", "MISS") else "-"
        cells = (row["name"], row["shown"], row["target"]["text"], result)
        assert line.split() == " ".join(cells).split() and line.startswith(row["name"]), line
    last = f"{missed} target(s) missed" if missed else "all targets met"
    if unmeasured:
        last = last.replace("all", "all measured") + f", {unmeasured} row(s) not measured"
    assert lines[-1] == record["last line"] == last
    return {row["name"]: row for row in rows}


def test_benchmark_judges_every_row_by_its_target_and_exits_by_them(
    module_dir, probe_dir, tmp_path
):
    done, record = run_estimate_benchmark(
        module_dir,
        probe_dir,
        tmp_path,
        "--rounds",
        3,  # a median of per-round differences is no difference of medians
    )
    rows = check_record(done, record)
    assert "thread CPU time" in record["heading"] and "pinned to CPU" in record["heading"]
    names = list(rows)
    groups = [name.split()[0] for name in names]
    assert groups == sorted(groups) and set(groups) == {"1", "2", "3", "4", "5"}, names
    counted = [row for row in rows.values() if counts_instructions(row["name"])]
    timed = [row for row in rows.values() if not counts_instructions(row["name"])]
    assert all(row["verdict"] in ("pass", "MISS") for row in timed), timed
    free = [name for name in names if name.startswith("2 free wheel") and "spins" in name]
    assert len(free) == 3, names  # the first point of each base unit
    for row in rows.values():
        if row["name"].startswith(("1 ", "2 ")) and "instructions" not in row["name"]:
            assert f"{row['inputs']['spins']} " in row["name"], row  # the n the name shows
    assert "3 pure Python / native, randint wheel" in rows
    expected = {
        "1 host wheel: engine instructions per spin",
        *(name.split(":")[0] + ": engine instructions per spin" for name in free),
        "3 randint wheel: engine instructions per spin",
        "4 search over 8: engine instructions per spin",
        "5 live session (1, 10000, 1000, 5000), free host: native / twin per spin",
        "5 live session (1, 10000, 1000, 5000), free host: native instructions per spin",
        "5 live session (0.1, 1000, 100, 500), free host: native / twin per spin",
        "5 live session (0.1, 1000, 100, 500), free host: native instructions per spin",
    }
    assert {row["name"] for row in counted} == expected
    from bench.bench_estimate import INSTRUCTION_TARGETS

    if not HAS_VALGRIND:
        assert {row["verdict"] for row in counted} == {"not measured: valgrind is not installed"}
    elif VERSION not in INSTRUCTION_TARGETS:
        reason = f"not measured: no instruction targets for Python {VERSION}"
        assert {row["verdict"] for row in counted} == {reason}
    else:
        # Counts do not move with the machine's load: these rows guard the engine's speed.
        assert {row["name"]: row["verdict"] for row in counted} == dict.fromkeys(expected, "pass")
        for row in counted:
            if row["formula"] == "(a - b) / spins":
                label = row["inputs"]["call"].removeprefix("estimate ")
                assert row["target"]["high"] == INSTRUCTION_TARGETS[VERSION][label], row


def test_benchmark_without_instructions_says_so_in_each_row(module_dir, probe_dir, tmp_path):
    done, record = run_estimate_benchmark(module_dir, probe_dir, tmp_path, "--no-instructions")
    rows = check_record(done, record)
    counted = {name: row["verdict"] for name, row in rows.items() if counts_instructions(name)}
    assert len(counted) == 10 and set(counted.values()) == {"not measured: --no-instructions"}


@pytest.mark.parametrize(
    "target, figure, met",
    [
        ("at most 40", 40.0, True),
        ("at most 40", math.nextafter(40.0, math.inf), False),
        ("at least 3", 3.0, True),
        ("at least 3", math.nextafter(3.0, 0), False),
        ("within 5 %", 0.95, True),  # abs(0.95 - 1) is 0.05000000000000004
        ("within 5 %", math.nextafter(0.95, 0), False),
        ("within 5 %", 1.05, True),
        ("within 5 %", math.nextafter(1.05, math.inf), False),
    ],
)
def test_targets_hold_at_their_bounds(target, figure, met):
    from bench.rows import Table, Target

    targets = {
        "at most 40": Target.at_most(40, " ns"),
        "at least 3": Target.at_least(3),
        "within 5 %": Target.within_percent(5, 0.95, 1.05),
    }
    table = Table("test")
    table.add("row", "a / b", {}, {"a": figure, "b": 1}, targets[target], str)
    assert table.rows[0]["verdict"] == ("pass" if met else "MISS")


def test_interrupt_benchmark_judges_every_row_by_its_target(module_dir, tmp_path):
    done, record = run_benchmark(
        "bench.bench_interrupt",
        tmp_path / "interrupt.json",
        "--module-dir",
        module_dir,
        "--repeat",
        2,
    )
    rows = check_record(done, record)
    calls = ["estimate, fast path", "estimate, generic path", "search"]
    calls += ["simulator, fast path", "simulator, generic path"]
    assert list(rows) == [f"1 latency, {c}" for c in calls] + [
        f"2 longest wait, {c}" for c in calls
    ]
    for name, row in rows.items():
        if name.startswith("1 "):
            assert len(row["values"]["a"]) == 2 and min(row["values"]["a"]) > 0, row
        else:
            # from the waiting thread's first run to its first past the half second
            times = row["values"]["a"]
            assert times == sorted(times), row
            assert times[-2] < row["inputs"]["end"] <= times[-1], row
            assert row["inputs"]["end"] - times[0] == pytest.approx(row["inputs"]["seconds"]), row


@pytest.mark.skipif(not HAS_VALGRIND, reason="valgrind is not installed")
def test_instruction_counts_cover_the_counted_call_only(module_dir, probe_dir):
    from bench import bench_estimate

    point = [1, 100, 10, 50]
    jobs = [{"label": f"bare {n}", "kind": "bare", "point": point, "n": n} for n in (1000, 3000)]
    jobs += [
        {"label": f"live-{which}", "kind": f"live-{which}", "point": point}
        for which in ("native", "twin")
    ]
    args = types.SimpleNamespace(module_dir=str(module_dir), probe_dir=str(probe_dir))
    counted = bench_estimate.count_instructions(args, jobs)
    assert set(counted) == {job["label"] for job in jobs}
    # 2000 more wheel calls: the difference is their cost, some tens to hundreds of
    # instructions each; the set-up of the wheel (a million pockets) is not in it.
    per_call = (counted["bare 3000"] - counted["bare 1000"]) / 2000
    assert 20 < per_call < 2000
    assert counted["bare 1000"] < 1000 * per_call * 1.5
    assert counted["live-native"] > 0 and counted["live-twin"] > 0
