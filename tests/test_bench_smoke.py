"""The benchmark runs and prints its rows: one tiny pyperf run, and the callgrind counts.

No timing is asserted: the targets' results depend on the machine. What is checked is that
every row is printed, that the exit status matches the rows' results, and that the
instruction counts come from the counted call alone.
"""
import re
import shutil
import subprocess
import sys
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"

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
        f"the test-only module _sorvane_probe is not built in {folder}")
    return folder


def test_benchmark_prints_every_row_and_exits_by_them(module_dir, probe_dir):
    done = subprocess.run(
        [sys.executable, str(BENCH / "bench_estimate.py"), "--module-dir", str(module_dir),
         "--probe-dir", str(probe_dir), "--debug-single-value", "--short-grid",
         "--no-instructions", "--quiet"],
        capture_output=True, text=True, timeout=600)
    assert done.returncode in (0, 1), done.stderr
    lines = done.stdout.splitlines()
    header = lines.index(next(line for line in lines if line.startswith("measurement")))
    rows = lines[header + 1:-1]
    expected = [
        r"1 host wheel: estimate / \d+ bare calls +\S.* = \d+\.\d{3} +<= 1\.15 ",
        r"2 free wheel \(0\.1, 100, 10, 50\): \(estimate - bare\) / \d+ spins .* ns +<= 40 ns ",
        r"2 free wheel \(1, 100, 10, 50\): .* ns +<= 40 ns ",
        r"2 free wheel \(5, 100, 10, 50\): .* ns +<= 40 ns ",
        r"3 pure Python / native, free wheel .* >= 20 ",
        r"3 pure Python / native, host wheel .* >= 3 ",
        r"4 search over 8 / sum of 8 estimates .* within 5 % ",
    ]
    assert len(rows) == len(expected), done.stdout
    for row, pattern in zip(rows, expected):
        assert re.match(pattern + r" *(pass|MISS)$", row), row
    missed = sum(row.endswith("MISS") for row in rows)
    assert lines[-1] == ("all targets met" if missed == 0 else f"{missed} target(s) missed")
    assert done.returncode == (1 if missed else 0)
    assert "thread CPU time" in lines[header - 1] and "pinned to CPU" in lines[header - 1]


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
def test_instruction_counts_cover_the_counted_call_only(module_dir, probe_dir):
    sys.path.insert(0, str(BENCH))
    try:
        import bench_estimate
    finally:
        sys.path.remove(str(BENCH))
    point = [1, 100, 10, 50]
    jobs = [{"label": f"bare {n}", "kind": "bare", "point": point, "n": n}
            for n in (1000, 3000)]
    jobs += [{"label": f"live-{which}", "kind": f"live-{which}", "point": point}
             for which in ("native", "twin")]
    args = types.SimpleNamespace(module_dir=str(module_dir), probe_dir=str(probe_dir))
    counted = bench_estimate.count_instructions(args, jobs)
    assert set(counted) == {job["label"] for job in jobs}
    # 2000 more wheel calls: the difference is their cost, some tens to hundreds of
    # instructions each; the set-up of the wheel (a million pockets) is not in it.
    per_call = (counted["bare 3000"] - counted["bare 1000"]) / 2000
    assert 20 < per_call < 2000
    assert counted["bare 1000"] < 1000 * per_call * 1.5
    assert counted["live-native"] > 0 and counted["live-twin"] > 0
