"""Benchmark of the estimate and the base-unit search of the native module.

Usage: python bench/bench_estimate.py [--runs N] [--module-dir DIR] [--verbose]

Measures, side by side in one process and as medians over N runs:

1. host wheel: Sorvane_Percentage(1, 100, 10, 50) with the simulated host's
   spin_wheel, against n bare wheel calls from a C-level loop, n being the
   number of wheel calls that estimate makes (counted in a separate run with
   the same seed);
2. nearly free wheel (the bound __next__ of an itertools.cycle over a fixed
   pseudo-random pocket sequence): the engine's own cost per spin,
   (estimate time - bare-loop time) / n;
3. the same estimate against the pure-Python implementation of bench/pure_python.py,
   on both wheels;
4. a search over 8 eligible candidates against the sum of their 8 estimates,
   both drawing the same wheel sequence.

Prints a table with each measurement, its ratio and its target; exits 1 when a
target is missed. Runs on one thread; where the platform allows it, the process
is pinned to one CPU and the times are the thread's CPU time. Progress lines of
the module go to a string buffer while timing.
"""
import argparse
import collections
import contextlib
import gc
import io
import itertools
import os
import random
import statistics
import sys
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

PARAMS = (1, 100, 10, 50)
CANDIDATES = [1, 2, 3, 4, 5, 6, 7, 8]  # all eligible for (100, 10, 50)
SEED = 20240601
POCKETS = 1_000_003  # length of the nearly free wheel's sequence


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9, help="runs per measurement (median)")
    parser.add_argument("--verbose", action="store_true", help="print every run's times")
    parser.add_argument(
        "--module-dir",
        default=os.environ.get("SORVANE_MODULE_DIR", str(ROOT / "build" / "py3.12" / "modules")),
        help="folder holding the built Sorvane module (default: $SORVANE_MODULE_DIR "
             "or build/py3.12/modules)")
    return parser.parse_args()


def load(module_dir):
    for folder in (str(ROOT / "bench"), module_dir, str(ROOT / "host_sim" / "modules"),
                   str(ROOT)):
        if folder not in sys.path:
            sys.path.insert(0, folder)
    import Percentages
    import Sorvane
    import pure_python
    pure_python.bind(Percentages)
    return Sorvane, Percentages, pure_python


def pin_to_one_cpu():
    if hasattr(os, "sched_getaffinity") and hasattr(os, "sched_setaffinity"):
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpus[-1]})
        return cpus[-1]
    return None


VERBOSE = False

# The CPU time of this thread, where the platform measures it finely: time spent
# while other processes have the CPU does not count. Else the wall clock.
if time.get_clock_info("thread_time").resolution <= 1e-6:
    CLOCK, CLOCK_NAME = time.thread_time, "thread CPU time"
else:
    CLOCK, CLOCK_NAME = time.perf_counter, "wall clock"


def timed(function, *args):
    """Seconds that function(*args) takes, with the collector off as timeit has it."""
    with contextlib.redirect_stdout(io.StringIO()):
        gc.collect()
        gc.disable()
        try:
            start = CLOCK()
            function(*args)
            return CLOCK() - start
        finally:
            gc.enable()


def bare_loop(wheel, n):
    collections.deque(itertools.starmap(wheel, itertools.repeat((), n)), maxlen=0)


class Wheels:
    """Installs a wheel as Percentages.spin_wheel, starting from the same point each time."""

    def __init__(self, percentages):
        self.percentages = percentages
        self.host_wheel = percentages.spin_wheel
        rng = random.Random(SEED)
        self.pockets = [rng.randrange(37) for _ in range(POCKETS)]

    def host(self):
        self.percentages.spin_wheel = self.host_wheel
        self.percentages.seed(SEED)
        return self.host_wheel

    def free(self):
        wheel = itertools.cycle(self.pockets).__next__
        self.percentages.spin_wheel = wheel
        return wheel

    def count_calls(self, install, function, *args):
        """Wheel calls that function(*args) makes, and its result, on a fresh wheel."""
        wheel = install()
        calls = 0

        def counting():
            nonlocal calls
            calls += 1
            return wheel()

        self.percentages.spin_wheel = counting
        with contextlib.redirect_stdout(io.StringIO()):
            result = function(*args)
        return calls, result


def median_of(runs, *measurements):
    """Runs the measurements in turn, `runs` times; the median of each."""
    samples = [[] for _ in measurements]
    for _ in range(runs):
        for sample, measure in zip(samples, measurements):
            sample.append(measure())
    if VERBOSE:
        print("  runs (ms):", [[round(x * 1e3, 2) for x in sample] for sample in samples])
    return [statistics.median(sample) for sample in samples]


def main():
    global VERBOSE
    args = parse_args()
    VERBOSE = args.verbose
    cpu = pin_to_one_cpu()
    Sorvane, Percentages, pure_python = load(args.module_dir)
    wheels = Wheels(Percentages)
    runs = args.runs

    rows = []  # (measurement, value, target, passed)

    def check(name, value, target_text, passed):
        rows.append((name, value, target_text, passed))

    estimate = Sorvane.Sorvane_Percentage
    pure = pure_python.Sorvane_Percentage

    # Same answers, same number of wheel calls, on both wheels.
    counts = {}
    for label, install in (("host", wheels.host), ("free", wheels.free)):
        n, native = wheels.count_calls(install, estimate, *PARAMS)
        n_pure, expected = wheels.count_calls(install, pure, *PARAMS)
        if (n, native) != (n_pure, expected):
            sys.exit(f"{label} wheel: native ({n} calls, {native}) differs from pure Python "
                     f"({n_pure} calls, {expected})")
        counts[label] = n

    # 1 and 3 (host wheel)
    n = counts["host"]
    t_est, t_bare, t_pure = median_of(
        runs,
        lambda: (wheels.host(), timed(estimate, *PARAMS))[1],
        lambda: timed(bare_loop, wheels.host(), n),
        lambda: (wheels.host(), timed(pure, *PARAMS))[1])
    check(f"1 host wheel: estimate / {n} bare calls",
          f"{t_est * 1e3:.2f} ms / {t_bare * 1e3:.2f} ms = {t_est / t_bare:.3f}",
          "<= 1.15", t_est / t_bare <= 1.15)
    host_pure_ratio = t_pure / t_est

    # 2 and 3 (nearly free wheel)
    n = counts["free"]
    f_est, f_bare, f_pure = median_of(
        runs,
        lambda: (wheels.free(), timed(estimate, *PARAMS))[1],
        lambda: timed(bare_loop, wheels.free(), n),
        lambda: (wheels.free(), timed(pure, *PARAMS))[1])
    per_spin = (f_est - f_bare) / n * 1e9
    check(f"2 free wheel: (estimate - bare) / {n} spins",
          f"({f_est * 1e3:.2f} - {f_bare * 1e3:.2f}) ms / n = {per_spin:.1f} ns",
          "<= 40 ns", per_spin <= 40)
    check("3 pure Python / native, free wheel",
          f"{f_pure * 1e3:.1f} ms / {f_est * 1e3:.2f} ms = {f_pure / f_est:.1f}",
          ">= 20", f_pure / f_est >= 20)
    check("3 pure Python / native, host wheel",
          f"{t_pure * 1e3:.1f} ms / {t_est * 1e3:.2f} ms = {host_pure_ratio:.1f}",
          ">= 3", host_pure_ratio >= 3)

    # 4: the search draws the same wheel sequence as the 8 estimates one after another.
    initial_balance, goal, max_loss = PARAMS[1:]
    saved_rotamat = Sorvane.Rotamat
    Sorvane.Rotamat = types.SimpleNamespace(get_base_units=lambda casino, table, currency:
                                            list(CANDIDATES))
    try:
        def search():
            Sorvane.Sorvane_Optimal_Base_Unit("casino", "table", "currency",
                                              initial_balance, goal, max_loss)

        def estimates():
            for base_unit in CANDIDATES:
                estimate(base_unit, initial_balance, goal, max_loss)

        s_search, s_sum = median_of(
            runs,
            lambda: (wheels.host(), timed(search))[1],
            lambda: (wheels.host(), timed(estimates))[1])
    finally:
        Sorvane.Rotamat = saved_rotamat
    deviation = s_search / s_sum - 1
    check("4 search over 8 / sum of 8 estimates",
          f"{s_search * 1e3:.1f} ms / {s_sum * 1e3:.1f} ms = {s_search / s_sum:.3f}",
          "within 5 %", abs(deviation) <= 0.05)

    wheels.host()
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} cores"
          + (f", pinned to CPU {cpu}" if cpu is not None else "")
          + f", median of {runs} runs, {CLOCK_NAME}")
    width = max(len(row[0]) for row in rows)
    value_width = max(len(row[1]) for row in rows)
    print(f"{'measurement':<{width}}  {'value':<{value_width}}  {'target':<10}  result")
    for name, value, target, passed in rows:
        print(f"{name:<{width}}  {value:<{value_width}}  {target:<10}  "
              f"{'pass' if passed else 'MISS'}")
    missed = [row[0] for row in rows if not row[3]]
    if missed:
        print(f"{len(missed)} target(s) missed")
        return 1
    print("all targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
