"""The benchmark runs and prints its rows: one tiny pyperf run, and the callgrind counts.

No timing is asserted: the targets' results depend on the machine. What is checked is that
every group of rows is printed, that each row's figure follows from the parts it shows and
is judged by its target, that the exit status matches the rows' results, and that the
instruction counts come from the counted call alone.
"""

import re
import shutil
import sys
import types

import pytest

from testkit import processes
from testkit.support import LONG_RUN_TIMEOUT
from testkit.paths import ROOT


pytest.importorskip("pyperf")
pytestmark = [
    pytest.mark.bench,
    # The benchmarks measure the Linux build; under wine Windows' clock reads 0 s for their
    # short timed loops, which pyperf refuses.
    pytest.mark.skipif(sys.platform == "win32", reason="the benchmarks time the Linux build"),
]


@pytest.fixture(scope="module")
def probe_dir(test_module_dir):
    folder = test_module_dir
    assert sorted(folder.glob("_sorvane_probe*")), (
        f"the test-only module _sorvane_probe is not built in {folder}"
    )
    return folder


NUMBER = r"(-?\d+(?:\.\d+)?)"


def judged(figure, target):
    """Whether `figure` meets a target written as "<= T", ">= T" or "within P %"."""
    kind, bound = re.fullmatch(r"(<=|>=|within) " + NUMBER + r"(?: ns| %)?", target).groups()
    bound = float(bound)
    return {"<=": figure <= bound, ">=": figure >= bound, "within": abs(figure - 1) <= bound / 100}[
        kind
    ]


def check_figure(name, value):
    """The row's figure, after checking it against the parts the value shows."""
    ratio = re.fullmatch(NUMBER + r" ms / " + NUMBER + r" ms = " + NUMBER, value)
    if ratio:
        a, b, figure = map(float, ratio.groups())
        assert figure == pytest.approx(a / b, rel=0.02, abs=0.06), (name, value)
        return figure
    cost = re.fullmatch(r"\(" + NUMBER + r" - " + NUMBER + r"\) ms / n = " + NUMBER + r" ns", value)
    assert cost, (name, value)
    n = int(re.search(r"/ (\d+) spins", name).group(1))
    a, b, figure = map(float, cost.groups())
    assert figure == pytest.approx((a - b) / n * 1e6, rel=0.02, abs=0.2), (name, value)
    return figure


def bench_rows(done):
    """(name, value, target, result) of each row between the header and the last line."""
    lines = done.stdout.splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("measurement"))
    # the columns start where the header's words do
    starts = [lines[header].index(word) for word in ("value", "target", "result")]
    rows = []
    for line in lines[header + 1 : -1]:
        cut = [0, *starts, len(line)]
        rows.append(tuple(line[a:b].strip() for a, b in zip(cut, cut[1:], strict=False)))
    return lines, header, rows


def assert_exit_by_rows(done, lines, rows):
    assert all(result in ("pass", "MISS") for *_, result in rows), rows
    missed = sum(result == "MISS" for *_, result in rows)
    assert lines[-1] == ("all targets met" if missed == 0 else f"{missed} target(s) missed")
    assert done.returncode == (1 if missed else 0)


def test_benchmark_judges_every_row_by_its_target_and_exits_by_them(module_dir, probe_dir):
    done = processes.run(
        [
            sys.executable,
            "-m",
            "bench.bench_estimate",
            "--module-dir",
            str(module_dir),
            "--probe-dir",
            str(probe_dir),
            "--debug-single-value",
            "--short-grid",
            "--no-instructions",
            "--quiet",
        ],
        timeout=LONG_RUN_TIMEOUT,
        cwd=ROOT,
    )
    assert done.returncode in (0, 1), done.stderr
    lines, header, rows = bench_rows(done)
    # every group of measurements is there, the cost per spin at more than one point
    groups = [name.split()[0] for name, *_ in rows]
    assert sorted(set(groups)) == ["1", "2", "3", "4"] and groups.count("2") > 1, rows
    assert groups == sorted(groups)
    for name, value, target, result in rows:
        figure = check_figure(name, value)
        assert (result == "pass") == judged(figure, target), (name, value, target, result)
    assert_exit_by_rows(done, lines, rows)
    assert "thread CPU time" in lines[header - 1] and "pinned to CPU" in lines[header - 1]


def test_interrupt_benchmark_judges_every_row_by_its_target(module_dir):
    done = processes.run(
        [
            sys.executable,
            "-m",
            "bench.bench_interrupt",
            "--module-dir",
            str(module_dir),
            "--repeat",
            "1",
        ],
        timeout=LONG_RUN_TIMEOUT,
        cwd=ROOT,
    )
    assert done.returncode in (0, 1), done.stderr
    lines, _header, rows = bench_rows(done)
    kinds = {name.split(",")[0] for name, *_ in rows}
    assert kinds == {"1 latency", "2 longest wait"} and len(rows) == 10, rows
    for name, value, target, result in rows:
        assert float(value) > 0, name
        assert (result == "pass") == judged(float(value), target), (name, value, target)
    assert_exit_by_rows(done, lines, rows)


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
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
