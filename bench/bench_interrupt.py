"""Benchmark of how quickly a long run answers Ctrl-C and lets other threads run.

Usage: python -m bench.bench_interrupt [--module-dir DIR] [--repeat N]

The tests count these in spins (tests/engine/test_interrupt.py); here they are timed on the wall
clock, which a loaded machine stretches. For each long call (the estimate and the
simulator on both paths, the search), on a wheel written in C so that only the engine's
own pauses can act:

1. latency: from SIGINT, raised by another thread while the call runs, to the
   KeyboardInterrupt in the main thread; the worst of --repeat runs;
2. longest wait: a thread that sleeps 1 ms between runs, during half a second of the call;
   the longest time between two of its runs (the runtime's switch interval, 5 ms, is the
   floor).

Prints one row per measurement with its value and target; exits 1 when a target is missed.
--record FILE writes every row with its unrounded times, figure, target and verdict (JSON;
bench/rows.py).
"""

import _thread
import argparse
import contextlib
import io
import itertools
import signal
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from bench import rows, workloads

TINY = 1e-9  # a practically endless session
LATENCY_TARGET_MS = 20.0
WAIT_TARGET_MS = 25.0


class Real(float):
    """A float the fast path does not take."""


def calls(Sorvane):
    return {
        "estimate, fast path": lambda: Sorvane.Sorvane_Percentage(TINY, 100, 10, 50),
        "estimate, generic path": lambda: Sorvane.Sorvane_Percentage(Real(TINY), 100, 10, 50),
        "search": lambda: Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "USD", 100, 10, 50),
        "simulator, fast path": lambda: Sorvane.Sorvane_Simulator(TINY, 100, 10, 50),
        "simulator, generic path": lambda: Sorvane.Sorvane_Simulator(Real(TINY), 100, 10, 50),
    }


def latency(call):
    """Seconds from SIGINT to the KeyboardInterrupt, the signal sent 50 ms into the call."""
    sent = []
    # The signal's 50 ms count from here, inside the try: a loaded machine may let the sender
    # run for longer than that before this thread is back from starting it.
    calling = threading.Event()

    def sender():
        calling.wait()
        time.sleep(0.05)
        sent.append(time.perf_counter())
        signal.raise_signal(signal.SIGINT)

    thread = threading.Thread(target=sender)
    thread.start()
    try:
        calling.set()
        call()
    except KeyboardInterrupt:
        caught = time.perf_counter()
    else:
        raise RuntimeError("the call ended before the signal")
    finally:
        thread.join()
    return caught - sent[0]


def run_times(call, seconds=0.5):
    """The times at which a thread that sleeps 1 ms between its runs ran during `seconds`
    of the call, the first when it starts counting them, the last the first one at or past
    their end; and that end."""
    runs = []
    ends = []
    calling = threading.Event()  # as in latency(): the interruption must find the call

    def ticker():
        calling.wait()
        now = time.perf_counter()
        end = now + seconds
        ends.append(end)
        runs.append(now)
        while now < end:
            time.sleep(0.001)
            runs.append(now := time.perf_counter())
        _thread.interrupt_main()

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        calling.set()
        call()
    except KeyboardInterrupt:
        pass
    finally:
        thread.join()
    return runs, ends[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-dir", default=workloads.default_module_dir())
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument(
        "--record", default=None, metavar="FILE", help="write the rows to FILE (JSON)"
    )
    args = parser.parse_args()
    for folder in (args.module_dir, str(ROOT / "host_sim" / "modules")):
        sys.path.insert(0, folder)
    import Percentages
    import Rotamat
    import Sorvane

    Percentages.spin_wheel = itertools.cycle(range(37)).__next__
    Rotamat.get_base_units = lambda *args: [TINY]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    table = rows.Table("bench_interrupt")
    latency_target = rows.Target.at_most(LATENCY_TARGET_MS)
    wait_target = rows.Target.at_most(WAIT_TARGET_MS)
    with contextlib.redirect_stdout(io.StringIO()):  # the progress lines
        for name, call in calls(Sorvane).items():
            seconds = [latency(call) for _ in range(args.repeat)]
            table.add(
                f"1 latency, {name}",
                "max of a, ms",
                {"repeat": args.repeat},
                {"a": seconds},
                latency_target,
                lambda figure: f"{figure:.2f}",
            )
        for name, call in calls(Sorvane).items():
            times, end = run_times(call, 0.5)
            table.add(
                f"2 longest wait, {name}",
                "longest gap between the times a, ms",
                {"seconds": 0.5, "end": end},
                {"a": times},
                wait_target,
                lambda figure: f"{figure:.2f}",
            )
    return table.finish("wall clock, ms", args.record)


if __name__ == "__main__":
    sys.exit(main())
