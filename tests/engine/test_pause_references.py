"""Nothing of the wheel or of its module is held over a pause of a long run.

Every so many spins the simulator pauses to run the signal handlers (interrupt.hpp); a
handler may replace the wheel, or the module it lives in, and the replaced one must be
gone at once, as it is for Python code that looks the wheel up at each spin. The wheel is
written in C (itertools under a partial, counting its calls), so no Python code runs between
the spins, and a SIGALRM can only be handled at a pause. The session's goal is out of reach
of the first wheel: the run goes on until the handler has replaced it by a losing one, however
late the signal comes.
"""

import functools
import itertools
import operator
import signal
import types
import weakref

import pytest

import Sorvane

if not hasattr(signal, "setitimer"):
    pytest.skip("no interval timer to send SIGALRM on this system", allow_module_level=True)

WON, LOST = 5, 0


class Unit(int):
    """An int the fast path leaves to the generic path."""


def c_wheel(pocket, calls):
    """A wheel without Python code: `pocket` at every call, each call counted by `calls`."""
    return functools.partial(
        next, map(operator.itemgetter(0), zip(itertools.repeat(pocket), calls))
    )


def count_of(calls):
    return int(repr(calls)[len("count(") : -1])


@pytest.fixture
def alarm():
    """alarm(handler): SIGALRM handled by `handler` and sent in a moment; restored after."""
    previous = signal.getsignal(signal.SIGALRM)

    def arm(handler):
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.001)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("replaced", ["wheel", "module"])
@pytest.mark.parametrize(
    "values",
    [(1, 100, 10**12, 50), (1.0, 100.0, 10.0**12, 50.5), (Unit(1), 100, 10**12, 50)],
    ids=["ints", "floats", "generic-path"],
)
def test_a_handler_that_replaces_the_wheel_finds_the_old_one_gone(
    monkeypatch, alarm, replaced, values
):
    calls, later = itertools.count(), itertools.count()
    module = types.ModuleType("Percentages")
    module.spin_wheel = c_wheel(WON, calls)
    monkeypatch.setattr(Sorvane, "Percentages", module)
    old = weakref.ref(module if replaced == "module" else module.spin_wheel)
    del module
    seen = []

    def handler(signum, frame):
        if count_of(calls) == 0:  # before the run began: once more
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            return
        if replaced == "module":
            fresh = types.ModuleType("Percentages")
            fresh.spin_wheel = c_wheel(LOST, later)
            Sorvane.Percentages = fresh
        else:
            Sorvane.Percentages.spin_wheel = c_wheel(LOST, later)
        seen.append(old() is None)

    alarm(handler)
    # the losing wheel ends the session on the loss limit
    assert Sorvane.Sorvane_Simulator(*values) == "no"
    assert seen == [True]  # handled once, during the run, with the old one gone
    assert count_of(later) > 0
