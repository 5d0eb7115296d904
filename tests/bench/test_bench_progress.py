"""The progress benchmark runs and prints its rows, in one short run.

No timing is asserted: the figures depend on the machine. What is checked is that every
row is printed, that a ratio follows from the two times it shows, that each row is judged
by its target, that the JSON records are the printed rows and that the exit status matches
the rows' results.
"""

import json
import re
import sys

import pytest

from testkit import processes
from testkit.paths import ROOT
from testkit.support import LONG_RUN_TIMEOUT

pytestmark = [
    pytest.mark.bench,
    pytest.mark.skipif(sys.platform == "win32", reason="the display is measured on a pty"),
]

NUMBER = r"(\d+(?:\.\d+)?)"


@pytest.fixture(scope="module")
def run(module_dir, tmp_path_factory):
    output = tmp_path_factory.mktemp("bench") / "rows.json"
    done = processes.run(
        [sys.executable, "-m", "bench.bench_progress", "--module-dir", str(module_dir)]
        + ["--quick", "--rounds", "1", "--accuracy-runs", "1", "-o", str(output)],
        cwd=ROOT,
        timeout=LONG_RUN_TIMEOUT,
    )
    assert done.returncode in (0, 1), done.stderr
    return done, json.loads(output.read_text())


def test_every_row_is_printed_and_judged_by_its_target(run):
    done, records = run
    lines = done.stdout.splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("measurement"))
    rows = lines[header + 1 : -1]
    assert len(rows) == len(records) == 3
    kinds = [r["name"].split(" ", 1)[0] for r in records]
    assert kinds == ["estimate", "search", "time"]
    for line, record in zip(rows, records, strict=True):
        assert line.startswith(record["name"]) and record["value"] in line
        assert line.split()[-1] == ("pass" if record["pass"] else "MISS")
        bound = float(re.fullmatch(r"<= " + NUMBER + r"(?: %)?", record["target"]).group(1))
        assert record["pass"] == (record["figure"] <= bound)
    for record in records[:2]:  # shown / not shown, from the two medians it prints
        a, b, figure = map(
            float,
            re.fullmatch(
                NUMBER + r" ms / " + NUMBER + r" ms = " + NUMBER, record["value"]
            ).groups(),
        )
        # the times are printed to 0.1 ms
        assert figure == pytest.approx(a / b, rel=0.002 + 0.1 / min(a, b))
        assert figure == pytest.approx(record["figure"], abs=0.001)
    worst = re.match(NUMBER + r" % \(median " + NUMBER + r" %", records[2]["value"])
    assert float(worst.group(1)) >= float(worst.group(2))


def test_the_exit_status_counts_the_missed_targets(run):
    done, records = run
    missed = sum(not r["pass"] for r in records)
    assert done.stdout.splitlines()[-1] == f"{3 - missed} of 3 targets met"
    assert done.returncode == (1 if missed else 0)
