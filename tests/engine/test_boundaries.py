"""Every stop rule of the simulator and the live session at its limit and one cent either side,
against the twin.

testkit/bounds.py lists the rules; hypothesis draws a base unit, a bankroll (whole or in cents,
int or float) and the spin after which the rule is checked, and the bound's builder puts the
compared value exactly on its limit. At each of the three points the module must do what the
twin does: the same answer and wheel calls (simulator), the same host calls with the same
arguments and number types (live session). The three points must not all behave alike, or the
point did not sit on the bound.
"""

import itertools

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import Percentages
import Sorvane
from testkit import bounds, twins
from testkit.fakes import fakeclock
from testkit.fakes.fakehost import HOST
from testkit.paths import built_sender
from testkit.support import FixedDate, fake_table, typed

TWINS = twins.Twins(Sorvane, own=["Sorvane_Simulator"], REPORT_SENDER=built_sender())
EXAMPLES = settings(
    max_examples=4,
    deadline=None,
    derandomize=True,  # the same draws on every run: a failure is never by chance
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.filter_too_much],
)

# The kinds of number take different paths through the engine (exact ints, exact floats, and
# any other number on the generic path); each bound is tried with each pair of kinds, after
# each number of spins, and hypothesis draws the amounts.
UNITS = {
    "int": st.integers(1, 20),
    "cents": st.integers(1, 500).map(lambda c: round(c / 100, 2)),
    "whole-float": st.integers(1, 20).map(float),
}
BANKROLLS = {
    "int": st.integers(50, 5000),
    "cents": st.integers(5000, 500000).map(lambda c: round(c / 100, 2)),
}
SPINS = range(6)


class Int(int):
    """An int the engine's exact-number fast path does not take."""


class Real(float):
    """A float the engine's exact-number fast path does not take."""


NUMBERS = {
    "exact": lambda value: value,
    "subclass": lambda value: (Int if isinstance(value, int) else Real)(value),
}


def run_simulator(function, point):
    wheel = itertools.repeat(point.pocket)
    calls = itertools.count()

    def spin_wheel():
        next(calls)
        return next(wheel)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(Percentages, "spin_wheel", spin_wheel)
        answer = function(point.base_unit, point.initial_balance, point.goal, point.max_loss)
    return answer, next(calls)


def run_session(function, point):
    HOST.reset()
    fake_table(
        HOST,
        max_bets=lambda casino, table: [0, 0, 0, 0, 0, point.max_dozen],
        result_check=lambda casino, table, n: point.pocket,
    )
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(Sorvane, "time", fakeclock.FakeTime())
        patch.setattr(Sorvane, "datetime", FixedDate)
        function(
            "Casino_x",
            "T1",
            "USD",
            point.base_unit,
            point.initial_balance,
            point.goal,
            point.max_loss,
            ["Sorvane Dozens", 1, 3],
            "player@example.org",
            "v2",
            False,
        )
    calls = typed(HOST.calls)
    HOST.reset()
    return calls


RUNS = {
    "simulator": (run_simulator, Sorvane.Sorvane_Simulator, TWINS.Sorvane_Simulator),
    "session": (run_session, Sorvane.Sorvane_Strategy, TWINS.Sorvane_Strategy),
}


def outcome(subject, observed):
    """What tells the points apart: the answer and spins, or the record's outcome, final
    balance and spins."""
    if subject == "simulator":
        return observed
    [record] = [args[0] for name, args, _ in observed if name == "save_data"]
    return record[7], record[6], sum(1 for name, _, _ in observed if name == "result_check")


CASES = [
    pytest.param(
        bound,
        numbers,
        unit,
        bankroll,
        spins,
        id=f"{bound.name}-{numbers}-{unit}-{bankroll}-{spins}",
    )
    for bound in bounds.ENGINE_BOUNDS
    for numbers in NUMBERS
    for unit in UNITS
    for bankroll in BANKROLLS
    for spins in SPINS
    if spins >= bound.first_spin
]


@pytest.mark.parametrize("bound, numbers, unit, bankroll, spins", CASES)
@EXAMPLES
@given(data=st.data())
def test_each_stop_rule_at_its_limit_and_a_cent_either_side(
    bound, numbers, unit, bankroll, spins, data
):
    base_unit = data.draw(UNITS[unit], "base_unit")
    initial_balance = data.draw(BANKROLLS[bankroll], "initial_balance")
    points = [
        (side, bound.point(base_unit, initial_balance, spins, offset))
        for side, offset in bounds.either_side(0, bounds.CENT)
    ]
    assume(all(point is not None for _, point in points))
    run, module, twin = RUNS[bound.subject]
    seen = {}
    for side, exact in points:
        point = exact._replace(
            **{name: NUMBERS[numbers](value) for name, value in exact._asdict().items()}
        )
        got = run(module, point)
        expected = run(twin, point)
        assert got == expected, f"{bound.rule}, {side} the limit: {point}"
        seen[side] = outcome(bound.subject, got)
    assert len(set(seen.values())) > 1, f"{bound.rule}: no point on the bound ({seen})"


@pytest.mark.parametrize(
    "point",
    [
        bounds.Point(1, Int(100), 3, 50, bounds.WIN, 100),
        bounds.Point(1, True, 1, 10, bounds.WIN, 100),
        bounds.Point(True, 100, 2, Int(50), bounds.LOSS, 100),
        bounds.Point(Int(2), Int(100), Int(10), Int(50), bounds.LOSS, Int(100)),
    ],
    ids=["int-subclass-bankroll", "true-bankroll", "true-base-unit", "int-subclasses"],
)
def test_the_record_keeps_the_types_the_session_was_given(point):
    # the summary record and the report hand on the values given, of their own types, and
    # the balance as the runtime's round() makes it of them
    got = run_session(Sorvane.Sorvane_Strategy, point)
    assert got == run_session(TWINS.Sorvane_Strategy, point)
    [record] = [args[0] for name, args, _ in got if name == "save_data"]
    assert (record[3], record[4]) == (typed(point.base_unit), typed(point.initial_balance))
