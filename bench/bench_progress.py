"""Benchmark of the progress line: what the display costs, and how true its time left is.

Usage: python -m bench.bench_progress [--module-dir DIR] [--rounds N] [--accuracy-runs N]
       [--quick] [-o FILE.json]

1. cost: the estimate and the search on the simulated host's wheel, each timed with the
   progress line shown on a pseudo-terminal (host_sim/progress.py, reading the engine's own
   count twice a second) and without it, in turns (none, shown, shown, none) over --rounds
   rounds; the row's figure is the median time shown over the median time without, the time
   being the process's CPU time (the display's thread included);
2. time left: a longer search shown on a pseudo-terminal, every line's time left recorded
   with the moment it was shown; against the true time left (the run's end known
   afterwards), the worst relative error of the lines from 10 % of the run on, up to one
   line interval before the end (a line a few milliseconds before the end would be judged
   against almost nothing); one row for each of --accuracy-runs runs.

Prints one row per measurement with its value, target and result; exits 1 when a target is
missed, 2 when the run cannot give its rows. With -o, the rows are also written as a JSON
list of records {"name", "value", "figure", "target", "pass"}.
"""

import argparse
import contextlib
import io
import json
import os
import statistics
import sys
import threading
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from bench import workloads
from host_sim import odds, progress

COST_TARGET = 1.02
LEFT_TARGET = 25.0  # % of the true time left
FROM = 0.10  # of the run: where the time left is judged from

# (label, call, (base unit or candidates, bankroll, goal, max loss))
COST = {
    "full": (
        ("estimate", "estimate", (1, 10000, 2000, 5000)),
        ("search", "search", ((0.5, 1, 2), 10000, 1000, 5000)),
    ),
    "quick": (
        ("estimate", "estimate", (1, 1000, 100, 500)),
        ("search", "search", ((1, 2), 1000, 100, 500)),
    ),
}
ACCURACY = {
    "full": ("search", "search", ((0.2, 0.5, 1, 2), 10000, 1000, 5000)),
    "quick": ("search", "search", ((1, 2), 10000, 1000, 5000)),
}


def fail(message):
    print(f"bench_progress.py: {message}", file=sys.stderr)
    sys.exit(2)


class PseudoTerminal:
    """A pseudo-terminal of 80 columns whose other side is read (and dropped) by a thread."""

    def __init__(self, columns=80):
        import fcntl
        import pty
        import struct
        import termios

        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.stream = open(slave, "w", encoding="utf-8", closefd=True)
        self.reader = threading.Thread(target=self.drain, name="pty-reader", daemon=True)
        self.reader.start()

    def drain(self):
        while True:
            try:
                if not os.read(self.master, 65536):
                    return
            except OSError:
                return

    def close(self):
        self.stream.close()
        self.reader.join(10)
        os.close(self.master)


def load(module_dir):
    """The built strategy module and the simulated host's wheel (no test-only probe)."""
    for folder in (module_dir, str(ROOT / "host_sim" / "modules")):
        if folder not in sys.path:
            sys.path.insert(0, folder)
    with contextlib.redirect_stdout(io.StringIO()):
        import Percentages
        import Sorvane
    return types.SimpleNamespace(Sorvane=Sorvane, Percentages=Percentages)


class Runs:
    """The calls of the benchmark on the host's wheel, each from the same seed."""

    def __init__(self, loaded):
        self.Sorvane = loaded.Sorvane
        self.Percentages = loaded.Percentages
        self.Percentages.spin_wheel = self.Percentages.spin_wheel  # the host's own wheel

    def call(self, kind, point):
        Sorvane = self.Sorvane
        self.Percentages.seed(workloads.SEED)
        if kind == "estimate":
            return lambda: Sorvane.Sorvane_Percentage(*point)
        candidates, bankroll, goal, max_loss = point

        def search():
            with workloads.base_units(Sorvane, candidates):
                return Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "EUR", bankroll, goal, max_loss)

        return search

    @staticmethod
    def totals(kind, point):
        """(sessions, expected spins) of the call, as the command gives them to its line."""
        if kind == "estimate":
            units, rest = [point[0]], point[1:]
        else:
            units, rest = list(point[0]), point[1:]
        figures = [odds.expected_result(unit, *rest) for unit in units]
        return odds.SESSIONS * len(units), odds.SESSIONS * sum(f.spins for f in figures)

    def timed(self, kind, point, terminal, label):
        """Process CPU seconds of one call, shown on `terminal` (None: not shown)."""
        call = self.call(kind, point)
        sessions, spins = self.totals(kind, point)
        stream = io.StringIO() if terminal is None else terminal.stream
        shown = progress.Progress(label, sessions, spins, stream, self.Sorvane._progress)
        with workloads.quiet():
            start = time.process_time()
            with shown:
                call()
            took = time.process_time() - start
        if terminal is not None and shown.thread is None:
            fail("the progress line did not run on the pseudo-terminal")
        return took


class Recorded(progress.Progress):
    """A Progress that keeps (seconds since its start, time left it showed) for every line."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.samples = []

    def since(self, seconds, spins):
        since = super().since(seconds, spins)
        self.samples.append((seconds, progress.time_left(seconds, spins, self.total_spins, since)))
        return since


def cost_rows(runs, rounds, quick):
    rows = []
    terminal = PseudoTerminal()
    try:
        for label, kind, point in COST["quick" if quick else "full"]:
            plain, shown = [], []
            for _ in range(rounds):
                plain.append(runs.timed(kind, point, None, label))
                shown.append(runs.timed(kind, point, terminal, label))
                shown.append(runs.timed(kind, point, terminal, label))
                plain.append(runs.timed(kind, point, None, label))
            a, b = statistics.median(shown), statistics.median(plain)
            figure = a / b
            rows.append(
                {
                    "name": f"{label} {point}: shown / not shown",
                    "value": f"{a * 1e3:.1f} ms / {b * 1e3:.1f} ms = {figure:.3f}",
                    "figure": figure,
                    "target": f"<= {COST_TARGET}",
                    "pass": figure <= COST_TARGET,
                }
            )
    finally:
        terminal.close()
    return rows


def accuracy_rows(runs, count, quick):
    label, kind, point = ACCURACY["quick" if quick else "full"]
    rows = []
    terminal = PseudoTerminal()
    try:
        for run in range(1, count + 1):
            call = runs.call(kind, point)
            sessions, spins = runs.totals(kind, point)
            shown = Recorded(
                label,
                sessions,
                spins,
                terminal.stream,
                runs.Sorvane._progress,
                interval=0.05 if quick else 0.5,
            )
            with workloads.quiet(), shown:
                call()
                end = shown.clock() - shown.started
            judged = [
                (seconds, left)
                for seconds, left in shown.samples
                if seconds >= FROM * end and end - seconds >= shown.interval
            ]
            if not judged or any(left is None for _, left in judged):
                fail(f"no time left shown from {FROM:.0%} of a {end:.1f} s run on")
            errors = [
                abs(left - (end - seconds)) / (end - seconds) * 100 for seconds, left in judged
            ]
            worst = max(errors)
            rows.append(
                {
                    "name": f"time left, {label} {point}, run {run}: worst of {len(judged)} lines",
                    "value": f"{worst:.1f} % (median {statistics.median(errors):.1f} %, "
                    f"run {end:.1f} s)",
                    "figure": worst,
                    "target": f"<= {LEFT_TARGET:g} %",
                    "pass": worst <= LEFT_TARGET,
                }
            )
    finally:
        terminal.close()
    return rows


def print_rows(rows):
    name_w = max(len("measurement"), *(len(r["name"]) for r in rows)) + 2
    value_w = max(len("value"), *(len(r["value"]) for r in rows)) + 2
    target_w = max(len("target"), *(len(r["target"]) for r in rows)) + 2
    print(f"{'measurement':<{name_w}}{'value':<{value_w}}{'target':<{target_w}}result")
    for r in rows:
        result = "pass" if r["pass"] else "MISS"
        print(f"{r['name']:<{name_w}}{r['value']:<{value_w}}{r['target']:<{target_w}}{result}")
    missed = sum(not r["pass"] for r in rows)
    print(f"{len(rows) - missed} of {len(rows)} targets met")
    return missed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--module-dir", default=workloads.default_module_dir())
    parser.add_argument("--rounds", type=int, default=5, help="rounds of the cost (default 5)")
    parser.add_argument(
        "--accuracy-runs", type=int, default=3, help="runs of the time left (default 3)"
    )
    parser.add_argument("--quick", action="store_true", help="short calls, for a smoke test")
    parser.add_argument("-o", "--output", default=None, help="the rows as JSON records")
    args = parser.parse_args(argv)
    if args.rounds < 1 or args.accuracy_runs < 0:
        parser.error("--rounds must be at least 1 and --accuracy-runs not negative")
    if sys.platform == "win32":
        fail("the display is measured on a pseudo-terminal, which Windows does not have")
    try:
        loaded = load(args.module_dir)
    except ImportError as e:
        fail(f"cannot load the modules from {args.module_dir}: {e}")
    runs = Runs(loaded)
    rows = cost_rows(runs, args.rounds, args.quick)
    rows += accuracy_rows(runs, args.accuracy_runs, args.quick)
    missed = print_rows(rows)
    if args.output:
        Path(args.output).write_text(json.dumps(rows, indent=1) + "\n", encoding="utf-8")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
