"""The offline simulator, the success percentage estimate and the base-unit search."""

import itertools

import pytest
from hypothesis import given, settings, strategies as st

import Sorvane
from testkit import twins
from testkit.support import script

PROBABILITY_LINE = twins.PROBABILITY_LINE + "\n"
SEARCH_LINE = twins.SEARCH_LINE + "\n"


def wheel(host, pockets):
    host.handlers["spin_wheel"] = script(*pockets, then=AssertionError("the wheel ran out"))


@pytest.mark.parametrize(
    "pockets, params, answer, spins",
    [
        ([5] * 10, (1, 100, 10, 50), "yes", 10),  # ten wins of 1 each
        ([0] * 3, (1, 100, 10, 50), "no", 3),  # 2, 6, 18 lost; 54 not covered
        ([], (1, 100, 0, 50), "yes", 0),  # goal already met
        ([], (1, 100, -5, 50), "yes", 0),
        ([], (1, 100, 10, 1), "no", 0),  # first stake not covered
        ([13, 24, 20], (1, 100, 10, 50), "no", 3),  # the middle dozen is never covered
        ([12, 25, 36], (1, 100, 3, 50), "yes", 3),
        ([0, 0, 5, 36, 1, 2, 3, 4, 5, 6, 7, 8], (1, 100, 10, 50), "yes", 12),
        ([], (1, 100.456, 0.001, 50), "yes", 0),  # balance starts at 100.46
        # only members of the two dozens win, by equality: 5.0 and True do
        ([None, "5", 37, -1, 5.0, True] + [1] * 8, (0.5, 1000, 5, 500), "yes", 14),
    ],
)
def test_simulated_sessions(host, pockets, params, answer, spins):
    wheel(host, pockets)
    assert Sorvane.Sorvane_Simulator(*params) == answer
    assert host.count("spin_wheel") == spins
    assert answer == twins.simulate(*params, spin_wheel=iter(pockets).__next__)


@pytest.mark.parametrize("base_unit", [0, -1, -0.5, 0.0, float("nan")])
def test_base_unit_not_above_zero_is_refused_before_any_spin(host, base_unit):
    wheel(host, [])
    with pytest.raises(ValueError, match=r"^base_unit must be greater than 0$"):
        Sorvane.Sorvane_Simulator(base_unit, 100, 10, 50)
    assert host.calls == []


def test_wheel_errors_pass_unchanged(host):
    error = RuntimeError("wheel jammed")

    def jammed():
        raise error

    host.handlers["spin_wheel"] = jammed
    with pytest.raises(RuntimeError) as info:
        Sorvane.Sorvane_Simulator(1, 100, 10, 50)
    assert info.value is error


def test_arithmetic_errors_pass_unchanged(host):
    wheel(host, [])
    with pytest.raises(TypeError) as info:
        Sorvane.Sorvane_Simulator(1, "100", 10, 50)
    with pytest.raises(TypeError) as reference:
        twins.simulate(1, "100", 10, 50, spin_wheel=None)
    assert str(info.value) == str(reference.value)


def test_wheel_is_looked_up_at_every_spin(monkeypatch):
    class Wheel:
        calls = []  # noqa: RUF012 - one record for every instance

        def first(self):
            self.calls.append("first")
            self.spin_wheel = self.second
            return 0

        def second(self):
            self.calls.append("second")
            return 5

        spin_wheel = first

    replacement = Wheel()
    monkeypatch.setattr(Sorvane, "Percentages", replacement)
    assert Sorvane.Sorvane_Simulator(1, 100, 1, 50) == "yes"
    assert replacement.calls == ["first", "second"]


def test_huge_integer_limits_stay_exact(host):
    # 3**60 * 2 is far beyond a double's exact range; the losing run must
    # still stop exactly where the integer arithmetic says.
    max_loss = 2 * sum(3**k for k in range(61))
    wheel(host, [0] * 61)
    assert Sorvane.Sorvane_Simulator(1, 0, 10, max_loss) == "no"
    assert host.count("spin_wheel") == 61


numbers = st.one_of(
    st.integers(min_value=-50, max_value=400),
    st.floats(min_value=-50, max_value=400, allow_nan=False).map(lambda x: round(x, 3)),
)


@settings(max_examples=300, deadline=None)
@given(
    base_unit=st.one_of(st.integers(1, 20), st.sampled_from([0.1, 0.25, 0.3, 1.5, 2.675])),
    initial_balance=numbers,
    goal=numbers,
    max_loss=numbers,
    pockets=st.lists(st.integers(0, 36), min_size=1, max_size=40),
)
def test_simulator_agrees_with_the_twin(base_unit, initial_balance, goal, max_loss, pockets):
    from testkit.fakes.fakehost import HOST

    HOST.reset()
    cycle = itertools.cycle(pockets)
    HOST.handlers["spin_wheel"] = cycle.__next__
    twin_calls = []
    twin_cycle = itertools.cycle(pockets)

    def twin_wheel():
        twin_calls.append(1)
        return next(twin_cycle)

    expected = twins.simulate(base_unit, initial_balance, goal, max_loss, twin_wheel)
    assert Sorvane.Sorvane_Simulator(base_unit, initial_balance, goal, max_loss) == expected
    assert HOST.count("spin_wheel") == len(twin_calls)


class StubSimulator:
    """Answers "yes" where `pattern(call_index, base_unit)` holds."""

    def __init__(self, pattern):
        self.pattern = pattern
        self.calls = []

    def __call__(self, base_unit, initial_balance, goal, max_loss):
        index = len(self.calls)
        self.calls.append((base_unit, initial_balance, goal, max_loss))
        return self.pattern(index, base_unit)


@pytest.mark.parametrize(
    "pattern, expected",
    [
        (lambda i, b: "yes" if i % 4 == 3 else "no", 25.0),
        (lambda i, b: "yes" if i < 1234 else "no", 12.34),
        (lambda i, b: "Yes", 0.0),
        (lambda i, b: True, 0.0),
        (lambda i, b: "yes", 100.0),
        (lambda i, b: "yes" if i % 3 == 0 else "no", 33.34),
    ],
)
def test_percentage_counts_exact_yes_answers(monkeypatch, capsys, pattern, expected):
    stub = StubSimulator(pattern)
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", stub)
    result = Sorvane.Sorvane_Percentage(1, 100, 10, 50)
    assert type(result) is float and result == expected
    assert stub.calls == [(1, 100, 10, 50)] * 10000
    assert capsys.readouterr().out == PROBABILITY_LINE


@pytest.mark.parametrize(
    "pockets, params, expected",
    [
        ([5], (1, 100, 10, 50), 100.0),
        ([0], (1, 100, 10, 50), 0.0),
        ([], (1, 100, 0, 50), 100.0),
    ],
)
def test_percentage_with_the_real_simulator(host, capsys, pockets, params, expected):
    host.handlers["spin_wheel"] = itertools.cycle(pockets or [0]).__next__
    assert Sorvane.Sorvane_Percentage(*params) == expected
    assert capsys.readouterr().out == PROBABILITY_LINE


def test_percentage_error_ends_the_estimate_after_the_line(monkeypatch, capsys):
    def failing(*args):
        if len(calls) == 7:
            raise KeyError("seventh")
        calls.append(args)
        return "yes"

    calls = []
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", failing)
    with pytest.raises(KeyError, match="seventh"):
        Sorvane.Sorvane_Percentage(1, 100, 10, 50)
    assert len(calls) == 7
    assert capsys.readouterr().out == PROBABILITY_LINE


RATES = {1: 400, 2: 555, 5: 555, 20: 100, 0.5: 250}


def rated(index, base_unit):
    return "yes" if index % 10000 < RATES[base_unit] * 10 else "no"


@pytest.mark.parametrize(
    "units, limits, expected, simulated",
    [
        ([1, 2, 5], (100, 10, 50), (2, 55.5), [1, 2, 5]),
        ([1, 2, 5], (100, 4, 50), (2, 55.5), [1, 2]),  # 5 exceeds the goal
        ([50, 20], (30, 100, 30), (20, 10.0), [20]),  # 50 exceeds the balance
        ([5, 2], (100, 1, 1), (5, 0.0), []),  # none eligible: the first one
        ([2, 0, -1, 5], (100, 10, 50), (2, 55.5), [2, 5]),  # not above 0: ineligible
        ([0.5, 1], (100, 10, 0.5), (0.5, 25.0), [0.5]),  # equal to max_loss is eligible
    ],
)
def test_search_picks_the_first_best_eligible_unit(
    host, monkeypatch, capsys, units, limits, expected, simulated
):
    stub = StubSimulator(lambda i, b: rated(i, b))
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", stub)
    host.handlers["get_base_units"] = lambda *args: units
    result = Sorvane.Sorvane_Optimal_Base_Unit("Casino", "T1", "USD", *limits)
    assert result == expected and type(result) is tuple
    assert result[0] is units[units.index(expected[0])]
    assert host.calls == [("get_base_units", ("Casino", "T1", "USD"), {})]
    assert [call[0] for call in stub.calls[::10000]] == simulated
    assert all(call[1:] == limits for call in stub.calls)
    assert capsys.readouterr().out == SEARCH_LINE


def test_search_ties_at_zero_go_to_the_first_unit(host, monkeypatch):
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", lambda *args: "no")
    host.handlers["get_base_units"] = lambda *args: [3, 1, 2]
    assert Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "u", 100, 10, 50) == (3, 0.0)


@pytest.mark.parametrize(
    "units, error, message",
    [
        ([], ValueError, None),
        ((u for u in [1, 2]), TypeError, "'generator' object is not subscriptable"),
        ([1, None], TypeError, "'<=' not supported between instances of 'NoneType' and 'int'"),
    ],
)
def test_search_errors(host, monkeypatch, capsys, units, error, message):
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", lambda *args: "yes")
    host.handlers["get_base_units"] = lambda *args: units
    with pytest.raises(error) as info:
        Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "u", 100, 10, 50)
    if message is None:  # the runtime's own wording, which differs between versions
        with pytest.raises(error) as reference:
            max([])
        message = str(reference.value)
    assert str(info.value) == message
    assert capsys.readouterr().out == SEARCH_LINE


def test_search_passes_get_base_units_errors_unchanged(host):
    error = ConnectionError("host down")

    def failing(*args):
        raise error

    host.handlers["get_base_units"] = failing
    with pytest.raises(ConnectionError) as info:
        Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "u", 100, 10, 50)
    assert info.value is error
