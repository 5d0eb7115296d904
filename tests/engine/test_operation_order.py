"""The order of the runtime's operations on the generic paths, against the plain-Python twins.

C++ leaves open the order in which the arguments of one call are evaluated; the modules
therefore compute at most one operand that runs Python code per call expression. The
order is observable: a number's own methods run Python code. Here the simulator (and the
estimate and the search that run it), and the live session on the scripted fake host, get
numbers that log every operation they take part in (support.Counted over an
OperationLog: none is an exact int or float, so the simulator's native fast path is never
taken), and the host's calls go into the same log. The whole sequence, each entry an
operation's name with its operands' reprs in the order it received them, must be the
twin's on the same numbers, not just the answer.
"""

import itertools

import pytest

import Sorvane
from testkit.fakes import fakeclock
from testkit import signatures, twins
from testkit.paths import built_sender
from testkit.support import (
    SESSION_RESULTS,
    Counted,
    FixedDate,
    OperationLog,
    session_table,
    tick_host_calls,
)

# The twins' own simulator, not the module's, under the estimate and the search.
TWINS = twins.Twins(Sorvane, own=["Sorvane_Simulator"], REPORT_SENDER=built_sender())
PARAMETERS = signatures.SIGNATURES["Sorvane_Simulator"].parameters
SESSION = signatures.SIGNATURES["Sorvane_Strategy"]


def assert_same_operations(got, expected):
    """The two logs agree entry by entry; on a difference the first one, with context."""
    if got == expected:
        return
    at = next(
        (i for i, (g, e) in enumerate(zip(got, expected, strict=False)) if g != e),
        min(len(got), len(expected)),
    )
    window = slice(max(0, at - 3), at + 3)
    raise AssertionError(
        f"the operations differ from the twin's at entry {at} of {len(got)} (twin: "
        f"{len(expected)}):\n  module: {got[window]}\n  twin:   {expected[window]}"
    )


@pytest.fixture
def logged(monkeypatch, host):
    """logged(play) -> (outcome, log): play(log) runs on a fresh host, each host call an
    entry "host <name>" of the same log as the numbers' operations."""
    current = [OperationLog()]
    tick_host_calls(
        monkeypatch,
        host,
        lambda name, *args, **kwargs: current[0].tick(f"host {name}", *args, **kwargs),
    )

    def run(play):
        log = current[0] = OperationLog()
        host.reset()
        try:
            result = play(log)
            # by repr: comparing the numbers would log the comparison
            outcome = ("returns", type(result).__name__, repr(result))
        except Exception as error:  # noqa: BLE001 - compared with the twin's
            outcome = ("raises", type(error), str(error))
        return outcome, log.entries

    return run


def numbers(values, counted, log):
    """The values, those named in `counted` as logging numbers."""
    return tuple(
        Counted(v, log) if name in counted else v
        for name, v in zip(PARAMETERS, values, strict=True)
    )


def assert_like_the_twin(logged, play):
    """play(function, log) with the module's function, then with its twin."""
    got, got_log = logged(lambda log: play(Sorvane, log))
    expected, expected_log = logged(lambda log: play(TWINS, log))
    assert got == expected
    assert_same_operations(got_log, expected_log)
    return got, got_log


# Which of the four numbers log: all, or one alone (the others exact ints or floats, so
# that the operations of mixed operands, reflected ones among them, show).
WHICH = {"all": set(PARAMETERS), **{f"only-{name}": {name} for name in PARAMETERS}}
POCKETS = [5, 0, 20, 36, 13, 0, 0, 12, 25, 1.0, None, "7", 30]


@pytest.mark.parametrize("which", WHICH)
@pytest.mark.parametrize(
    "values",
    [(1, 100, 10, 100), (0.5, 100.25, 2, 60.5), (0.1, 100.456, 5, 30.5)],
    ids=["ints", "reals", "cents"],
)
def test_simulator(logged, host, values, which):
    def play(module, log):
        # Every pocket logs too: the membership tests meet the list items in order.
        pockets = itertools.cycle(POCKETS)
        host.handlers["spin_wheel"] = lambda: Counted(next(pockets), log)
        return module.Sorvane_Simulator(*numbers(values, WHICH[which], log))

    outcome, entries = assert_like_the_twin(logged, play)
    assert outcome[0] == "returns"
    names = [name for name, _ in entries]
    assert "host spin_wheel" in names and "__eq__" in names  # the pockets' membership tests
    assert sum(not name.startswith("host ") for name in names) > 100


def test_estimate(logged, host):
    # One spin a session, 10000 sessions; every number logs, the wheel's results too.
    def play(module, log):
        host.handlers["spin_wheel"] = lambda: Counted(5, log)
        return module.Sorvane_Percentage(*numbers((1, 100, 1, 50), set(PARAMETERS), log))

    outcome, entries = assert_like_the_twin(logged, play)
    assert outcome == ("returns", "float", "100.0")
    assert sum(name == "host spin_wheel" for name, _ in entries) == 10000


def test_search(logged, host):
    # The candidates compared with each limit in turn; two eligible ones, each estimated
    # by 10000 one-spin sessions.
    def play(module, log):
        host.handlers["get_base_units"] = lambda *args: [Counted(v, log) for v in (1, 500, 0, 1)]
        host.handlers["spin_wheel"] = lambda: 12
        return module.Sorvane_Optimal_Base_Unit(
            "Casino", "T1", "USD", *numbers((None, 100, 1, 50), set(PARAMETERS), log)[1:]
        )

    outcome, entries = assert_like_the_twin(logged, play)
    assert outcome == ("returns", "tuple", "(Counted(1), 100.0)")
    assert sum(name == "host spin_wheel" for name, _ in entries) == 2 * 10000


@pytest.mark.parametrize("which", WHICH)
@pytest.mark.parametrize(
    "values, number",
    [
        ((1, 100, 3, 50), ["Sorvane Dozens", 1, 3]),
        ((1, 100.0, 3, 50.5), ("Sorvane Columns", 1, 2)),
        ((0.5, 100.25, 1.5, 20), ["Sorvane Dozens", 3, 2]),
    ],
    ids=["dozens-ints", "columns-reals", "dozens-cents"],
)
def test_live_session(logged, host, monkeypatch, values, number, which):
    monkeypatch.setattr(Sorvane, "datetime", FixedDate)

    def play(module, log):
        monkeypatch.setattr(Sorvane, "time", fakeclock.FakeTime())
        session_table(host, SESSION_RESULTS[number[0]])
        limits = dict(zip(PARAMETERS, numbers(values, WHICH[which], log), strict=True))
        return module.Sorvane_Strategy(*SESSION.arguments(**limits, number=number))

    outcome, entries = assert_like_the_twin(logged, play)
    assert outcome == ("returns", "NoneType", "None")  # the session ran to its report
    names = [name for name, _ in entries]
    assert names.count("host result_check") == len(SESSION_RESULTS[number[0]])
    assert {"host send_email", "host update_graph"} <= set(names)
    assert sum(not name.startswith("host ") for name in names) > 10


def test_a_reordering_is_caught(logged, host):
    """The comparison itself: a twin that computes the stake before the loss floor (the
    same answer, the same host calls) is told apart."""

    def reordered(base_unit, initial_balance, goal, max_loss):
        if not base_unit > 0:
            raise ValueError("base_unit must be greater than 0")
        balance = round(initial_balance, 2)
        loses = 0
        while True:
            coming = base_unit * (2 * 3**loses)
            if not (
                balance >= (initial_balance - max_loss) + coming
                and balance < initial_balance + goal
            ):
                break
            bet_amount = base_unit * (2 * 3**loses)
            balance = round(balance - bet_amount, 2)
            if Sorvane.Percentages.spin_wheel() in range(1, 13):
                balance = round(balance + 3 * bet_amount / 2, 2)
                loses = 0
            else:
                loses += 1
        return "yes" if balance >= initial_balance + goal else "no"

    def play(simulator, log):
        host.handlers["spin_wheel"] = itertools.cycle([5, 0, 5]).__next__
        return simulator(*numbers((1, 100, 3, 50), set(PARAMETERS), log))

    got, got_log = logged(lambda log: play(reordered, log))
    expected, expected_log = logged(lambda log: play(TWINS.Sorvane_Simulator, log))
    assert got == expected and len(got_log) == len(expected_log)
    with pytest.raises(AssertionError, match=r"differ from the twin's at entry 2 "):
        assert_same_operations(got_log, expected_log)


class TrueAfterSetUp:
    """A `liveStats` false at its first truth test (the set-up: no chart is made) and true
    at every later one; each test logs as "__bool__"."""

    def __init__(self, log):
        self.log = log
        self.tests = 0

    def __bool__(self):
        self.log.tick("__bool__", "liveStats")
        self.tests += 1
        return self.tests > 1

    def __repr__(self):
        return "TrueAfterSetUp()"


@pytest.mark.parametrize("which", ["all", "only-base_unit"])
def test_live_session_whose_chart_was_never_made(logged, host, monkeypatch, which):
    # The first chart update reads the unbound chart before it works out its stake, so the
    # UnboundLocalError comes before the stake's operations on base_unit.
    monkeypatch.setattr(Sorvane, "datetime", FixedDate)
    number = ["Sorvane Dozens", 1, 3]

    def play(module, log):
        monkeypatch.setattr(Sorvane, "time", fakeclock.FakeTime())
        session_table(host, SESSION_RESULTS[number[0]])
        limits = dict(zip(PARAMETERS, numbers((1, 100, 3, 50), WHICH[which], log), strict=True))
        return module.Sorvane_Strategy(
            *SESSION.arguments(**limits, number=number, liveStats=TrueAfterSetUp(log))
        )

    outcome, entries = assert_like_the_twin(logged, play)
    assert outcome[:2] == ("raises", UnboundLocalError)
    names = [name for name, _ in entries]
    assert names.count("__bool__") == 2
    assert "host update_graph" not in names and "host LiveGraph" not in names
    # the stake of the update that failed is not worked out
    assert names[-1] == "__bool__", names[-5:]
