"""Long estimates, searches and sessions can be stopped and let other threads run.

The wheels are written in C (an itertools.cycle's __next__, a bound
getrandbits), so no Python code runs between spins and only the engine's own
pauses can check for signals or hand the GIL over. A base unit of 1e-9 makes a
session practically endless; a float subclass takes the generic path, whose
arithmetic then runs no Python code either. The bounds are generous (the machine is shared);
the measured figures are printed (pytest -s shows them).
"""
import functools
import itertools
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import Percentages
import Sorvane
from conftest import FAKES_DIR, MODULE_DIR
from support import assert_no_leak, raising

TINY = 1e-9


class Real(float):
    """A float the fast path does not take; its arithmetic is still float's own, in C."""


WHEELS = {
    "cycle": "itertools.cycle(range(37)).__next__",
    "getrandbits": "functools.partial(random.Random(1).getrandbits, 5)",
}

# (what is called, the base unit the host offers to the search)
CALLS = {
    "estimate, fast path": "Sorvane.Sorvane_Percentage(TINY, 100, 10, 50)",
    "estimate, generic path": "Sorvane.Sorvane_Percentage(Real(TINY), 100, 10, 50)",
    "search": "Sorvane.Sorvane_Optimal_Base_Unit('c', 't', 'USD', 100, 10, 50)",
    "simulator, fast path": "Sorvane.Sorvane_Simulator(TINY, 100, 10, 50)",
    "simulator, generic path": "Sorvane.Sorvane_Simulator(Real(TINY), 100, 10, 50)",
}

CHILD = textwrap.dedent("""
    import fractions, functools, io, itertools, random, sys, time
    sys.path[:0] = [{fakes!r}, {modules!r}]
    import fakehost, Percentages, Sorvane
    TINY = 1e-9
    Real = type("Real", (float,), {{}})
    fakehost.HOST.handlers["get_base_units"] = lambda *args: [TINY]
    Percentages.spin_wheel = {wheel}
    sys.stdout = io.StringIO()  # the progress lines
    print("started", file=sys.__stdout__, flush=True)
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", time.time(), file=sys.__stdout__, flush=True)
    else:
        print("finished", file=sys.__stdout__, flush=True)
""")


@pytest.mark.skipif(sys.platform == "win32", reason="Windows sends no SIGINT to another process")
@pytest.mark.parametrize("wheel", sorted(WHEELS))
@pytest.mark.parametrize("call", sorted(CALLS))
def test_sigint_ends_a_long_run_with_keyboard_interrupt(call, wheel):
    script = CHILD.format(fakes=str(FAKES_DIR), modules=str(MODULE_DIR), wheel=WHEELS[wheel],
                          call=CALLS[call])
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.3)  # well inside the call
        sent = time.time()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    word, stamp = out.split()
    latency = float(stamp) - sent
    print(f"\n{call}, {wheel} wheel: interrupted {latency * 1000:.2f} ms after SIGINT")
    assert word == "interrupted"
    assert latency < 1.0


@pytest.fixture
def c_wheel(monkeypatch):
    monkeypatch.setattr(Percentages, "spin_wheel", itertools.cycle(range(37)).__next__)


class Alarm:
    """SIGALRM after `delay` seconds raises KeyboardInterrupt in the main thread."""

    def __init__(self, delay):
        self.delay = delay

    def __enter__(self):
        def handler(signum, frame):
            raise KeyboardInterrupt
        self.previous = signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, self.delay)
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no SIGALRM interval timer (signal.setitimer) here")
@pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="allocated blocks not counted here")
@pytest.mark.parametrize("call", [  # each takes about half a second when not interrupted
    lambda: Sorvane.Sorvane_Percentage(0.01, 100, 10, 10**6),
    lambda: Sorvane.Sorvane_Simulator(0.01, 100, 10**5, 10**12),
    lambda: Sorvane.Sorvane_Simulator(Real(0.01), 100, 10**3, 10**12),
], ids=["estimate", "simulator fast", "simulator generic"])
def test_interrupted_calls_leave_no_blocks_behind(c_wheel, capsys, call):
    started = time.perf_counter()
    call()
    whole = time.perf_counter() - started  # the whole call, on this machine as loaded now

    def interrupted():
        started = time.perf_counter()
        try:
            with Alarm(0.001):
                call()
        except KeyboardInterrupt:
            # raised inside the call, not once it returned
            assert time.perf_counter() - started < whole / 2, "the call ran to its end"
            raise
        raise AssertionError("the call ended before the alarm")

    assert_no_leak(raising(interrupted, KeyboardInterrupt), rounds=4, calls_per_round=50)
    capsys.readouterr()


def worst_gap_while(run, period=0.005):
    """Runs `run` while a thread ticks every `period` s; the longest gap between ticks."""
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(period)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.05)
    try:
        started = time.perf_counter()
        run()
        ended = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    during = [t for t in ticks if started <= t <= ended] + [ended]
    gaps = [b - a for a, b in zip([started] + during, during)]
    return max(gaps), ended - started


@pytest.mark.parametrize("wheel", sorted(WHEELS))
@pytest.mark.parametrize("what", ["estimate", "search"])
def test_a_ticking_thread_keeps_ticking(host, monkeypatch, capsys, what, wheel):
    monkeypatch.setattr(Percentages, "spin_wheel",
                        eval(WHEELS[wheel], {"itertools": itertools, "functools": functools,
                                             "random": random}))
    # about half a second of estimate with each wheel
    goal, max_loss = {"cycle": (5, 10**6), "getrandbits": (20, 50)}[wheel]
    host.handlers["get_base_units"] = lambda *args: [0.01, 0.01]
    run = {"estimate": lambda: Sorvane.Sorvane_Percentage(0.01, 100, goal, max_loss),
           "search": lambda: Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "USD", 100, goal,
                                                               max_loss)}
    worst, duration = worst_gap_while(run[what])
    capsys.readouterr()
    with capsys.disabled():
        print(f"\n{what}, {wheel} wheel: {duration * 1000:.0f} ms run, "
              f"worst gap {worst * 1000:.2f} ms")
    assert duration > 0.2  # long enough to tell
    # Without the pauses the thread does not tick at all during the call (the worst gap
    # is the whole run); with them it ticks every few ms, but a loaded machine (two
    # cores, the other test worker, the sanitizers) may hold it off the CPU for a while.
    assert worst < max(0.15, duration / 2)
