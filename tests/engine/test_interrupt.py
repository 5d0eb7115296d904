"""Long estimates, searches and sessions can be stopped and let other threads run.

The wheels are written in C (iterators of itertools over a counter), so no Python code
runs between spins and only the engine's own pauses can check for signals or hand the GIL
over; the counter tells how many spins were drawn. A base unit of 1e-9 makes a session
practically endless; a float subclass takes the generic path, whose arithmetic then runs
no Python code either.

Everything here is counted in spins, which the engine controls, not in seconds: the engine
pauses at least once every PAUSE_SPINS spins, so a signal raised at a known spin must end
the call within that many more. The wall-clock figures (latency in ms, the longest wait of
another thread) are the benchmark's (bench/bench_interrupt.py).
"""

import _thread
import itertools
import operator
import random
import signal
import threading
import time

import pytest

import Percentages
import Sorvane
from testkit.support import assert_no_leak

TINY = 1e-9
# The engine pauses (checks for signals, lets waiting threads run) every 8192 ticks, a
# spin being one tick and a session's start 32.
PAUSE_SPINS = 8192
# A wheel that draws this many results past the point of the test raises StopIteration:
# a call that ignores the signal or never lets the other thread run fails instead of
# running for ever. Far beyond what is needed: PAUSE_SPINS after a signal; for another
# thread to run 5 times, about 10**6 spins on an idle machine (the runtime's switch
# interval is 5 ms, the fast path spins in about 10 ns).
SPARE_SPINS = 10**9


class Real(float):
    """A float the fast path does not take; its arithmetic is still float's own, in C."""


POCKETS = {
    "cycle": lambda: itertools.cycle(range(37)),
    "random bits": lambda: map(random.Random(1).getrandbits, itertools.repeat(5)),
}


class Wheel:
    """A wheel in C: each call of `spin` draws the next pocket and counts it (`drawn`).
    With `signal_at`, the call of that number first interrupts the main thread (as SIGINT
    would). The wheel gives out (StopIteration) after `spare` calls, counted from the
    signal when there is one."""

    def __init__(self, pockets, signal_at=None, spare=SPARE_SPINS):
        pockets = iter(pockets)
        self.signal_at = signal_at
        if signal_at is None:
            pockets = itertools.islice(pockets, spare)
        else:
            # filter(None, ...) drops the None that interrupt_main returns
            pockets = itertools.chain(
                itertools.islice(pockets, signal_at - 1),
                filter(None, itertools.starmap(_thread.interrupt_main, [()])),
                itertools.islice(pockets, spare + 1),
            )
        self.counter = itertools.count()
        self.spin = map(operator.itemgetter(0), zip(pockets, self.counter, strict=False)).__next__

    @property
    def drawn(self):
        # itertools.count's repr is count(<next value>): the calls that drew a pocket
        return int(repr(self.counter)[len("count(") : -1])


# (what is called, the numbers), the base unit the host offers to the search
CALLS = {
    "estimate, fast path": lambda: Sorvane.Sorvane_Percentage(TINY, 100, 10, 50),
    "estimate, generic path": lambda: Sorvane.Sorvane_Percentage(Real(TINY), 100, 10, 50),
    "search": lambda: Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "USD", 100, 10, 50),
    "simulator, fast path": lambda: Sorvane.Sorvane_Simulator(TINY, 100, 10, 50),
    "simulator, generic path": lambda: Sorvane.Sorvane_Simulator(Real(TINY), 100, 10, 50),
}


@pytest.fixture
def sigint(monkeypatch):
    """SIGINT raises KeyboardInterrupt in the main thread, as in a program of its own."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def wheel_of(monkeypatch, host):
    """wheel_of(wheel) puts it in Percentages; the search is offered only TINY."""
    host.handlers["get_base_units"] = lambda *args: [TINY]

    def put(wheel):
        monkeypatch.setattr(Percentages, "spin_wheel", wheel.spin)
        return wheel

    return put


def interrupted(call, wheel):
    """The spins the call drew after the signal; fails unless it raised KeyboardInterrupt."""
    with pytest.raises(KeyboardInterrupt):
        call()
    return wheel.drawn - wheel.signal_at


@pytest.mark.parametrize("signal_at", [1, 1000, 3 * PAUSE_SPINS + 5])
@pytest.mark.parametrize("pockets", sorted(POCKETS))
@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_signal_ends_a_long_run_within_one_pause(
    sigint, wheel_of, capsys, call, pockets, signal_at
):
    wheel = wheel_of(Wheel(POCKETS[pockets](), signal_at, spare=10 * PAUSE_SPINS))
    after = interrupted(CALLS[call], wheel)
    capsys.readouterr()
    assert 0 <= after <= PAUSE_SPINS


@pytest.mark.parametrize("call", sorted(CALLS))
def test_without_a_signal_the_run_goes_on(wheel_of, capsys, call):
    """The counterpart: the same call on a wheel that gives out runs to its end (the bound
    above is the engine's doing, not the call's end)."""
    wheel = wheel_of(Wheel(POCKETS["cycle"](), spare=5 * PAUSE_SPINS))
    with pytest.raises(StopIteration):
        CALLS[call]()
    capsys.readouterr()
    assert wheel.drawn == 5 * PAUSE_SPINS


# Long calls when not interrupted (some 10**5 to 10**7 spins).
LONG_CALLS = {
    "estimate": lambda: Sorvane.Sorvane_Percentage(0.01, 100, 10, 10**6),
    "simulator fast": lambda: Sorvane.Sorvane_Simulator(0.01, 100, 10**5, 10**12),
    "simulator generic": lambda: Sorvane.Sorvane_Simulator(Real(0.01), 100, 10**3, 10**12),
}
SIGNAL_AT = 2000


@pytest.mark.parametrize("call", sorted(LONG_CALLS))
def test_interrupted_calls_leave_no_blocks_behind(sigint, wheel_of, capsys, call):
    # Not interrupted, the call wants more spins than a wheel that gives out one pause
    # after the signal's spin: the interrupt below comes inside the call, not once it
    # has returned.
    wheel_of(Wheel(POCKETS["cycle"](), spare=SIGNAL_AT + PAUSE_SPINS))
    with pytest.raises(StopIteration):
        LONG_CALLS[call]()

    def run():
        wheel = Wheel(POCKETS["cycle"](), SIGNAL_AT)
        Percentages.spin_wheel = wheel.spin  # (put back by wheel_of's monkeypatch)
        assert interrupted(LONG_CALLS[call], wheel) <= PAUSE_SPINS

    assert_no_leak(run, rounds=4, calls_per_round=20)
    capsys.readouterr()


TICKS = 5


def ticks_during(call, wheel):
    """Runs `call` while another thread records `wheel.drawn` TICKS times, sleeping a
    millisecond between, and then interrupts the main thread; the recorded counts."""
    seen = []

    def ticker():
        while wheel.drawn == 0:  # the call has started
            time.sleep(0.001)
        for _ in range(TICKS):
            seen.append(wheel.drawn)
            time.sleep(0.001)
        _thread.interrupt_main()

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        thread.join()
    return seen


@pytest.mark.parametrize("pockets", sorted(POCKETS))
@pytest.mark.parametrize("call", sorted(CALLS))
def test_another_thread_runs_during_a_long_run(sigint, wheel_of, capsys, call, pockets):
    """Without the engine's pauses the other thread would not run at all during the call,
    which would then spin until its wheel gives out (StopIteration instead of the
    KeyboardInterrupt the thread sends)."""
    wheel = wheel_of(Wheel(POCKETS[pockets]()))
    seen = ticks_during(CALLS[call], wheel)
    capsys.readouterr()
    assert len(seen) == TICKS
    assert seen == sorted(seen) and seen[0] > 0  # each run of the thread came during the call
    # and at a pause: the main thread holds on to the GIL between them (one endless
    # session, so that no session's start counts among the ticks)
    gaps = [b - a for a, b in zip(seen, seen[1:], strict=False)]
    assert all(gap % PAUSE_SPINS == 0 for gap in gaps), gaps
    with capsys.disabled():
        print(f"\n{call}, {pockets}: spins between the other thread's runs {gaps}")


@pytest.mark.parametrize("call", ["estimate, fast path", "simulator, generic path"])
def test_sigint_from_another_thread(sigint, wheel_of, capsys, call):
    """A real SIGINT (raised while the main thread is in the call) ends it like Ctrl-C."""
    wheel = wheel_of(Wheel(POCKETS["cycle"]()))
    sent = []

    def sender():
        while wheel.drawn == 0:
            time.sleep(0.001)
        signal.raise_signal(signal.SIGINT)
        # Counted once the signal is raised (raise_signal lets go of the GIL, and the
        # main thread may spin on until its next pause meanwhile).
        sent.append(wheel.drawn)

    thread = threading.Thread(target=sender)
    thread.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            CALLS[call]()
    finally:
        thread.join()
    capsys.readouterr()
    assert 0 <= wheel.drawn - sent[0] <= PAUSE_SPINS
