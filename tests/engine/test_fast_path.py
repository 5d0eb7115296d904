"""The simulator's native fast path against its generic path and the plain-Python twin.

Exact ints (within +-2**53) and floats take the fast path; the same values as instances of
int and float subclasses take the generic path through the number protocol, which
computes the same numbers. Each case plays one session three ways on the same wheel
sequence: native with exact values, native with subclass values, and the twin. The
answers, the number of wheel calls and whatever the wheel results saw of the membership
tests must agree.
"""

import itertools
import math
import random
import sys
import types
import weakref
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import Sorvane
from testkit import twins


class I(int):
    pass


class F(float):
    pass


def generic(value):
    """The same value as a type that the fast path leaves to the generic path."""
    if type(value) is int:
        return I(value)
    if type(value) is float:
        return F(value)
    return value


class Seen:
    """A wheel result that logs the list items it is compared with."""

    def __init__(self, value, log):
        self.value, self.log = value, log

    def __eq__(self, other):
        self.log.append(other)
        return self.value == other

    __hash__ = None


class Wheel:
    """Answers a fixed sequence (cycled), counting the calls; makes fresh logging results."""

    def __init__(self, pockets):
        self.pockets = pockets
        self.calls = 0
        self.log = []
        self._next = itertools.cycle(pockets).__next__

    def __call__(self):
        self.calls += 1
        pocket = self._next()
        return Seen(pocket.value, self.log) if isinstance(pocket, Seen) else pocket


def outcome(play):
    try:
        return play()
    except Exception as error:  # noqa: BLE001 - compared: all three must fail alike
        # the generic run's messages name the subclasses
        return type(error), str(error).replace("'I'", "'int'").replace("'F'", "'float'")


def three_ways(monkeypatch, params, pockets, make_wheel=None):
    """(answer, wheel calls, comparisons seen) of the fast path, the generic path, the twin."""
    make_wheel = make_wheel or Wheel
    results = []
    for values in (params, tuple(generic(v) for v in params)):
        wheel = make_wheel(pockets)
        monkeypatch.setattr(Sorvane, "Percentages", types.ModuleType("Percentages"))
        Sorvane.Percentages.spin_wheel = wheel
        results.append(
            # (outcome() calls it at once)
            (outcome(lambda: Sorvane.Sorvane_Simulator(*values)), wheel.calls, wheel.log)  # noqa: B023
        )
    wheel = make_wheel(pockets)
    results.append(
        (outcome(lambda: twins.simulate(*params, spin_wheel=wheel)), wheel.calls, wheel.log)
    )
    return results


RANDOM_POCKETS = [random.Random(5).randrange(37) for _ in range(997)]
LOSING_RUN = [0] * 35 + [5] * 30  # a run long enough to leave the table of stakes
ALWAYS_LOSING = [0]

CASES = [
    # all exact ints; the balance turns real at the first win
    ((1, 100, 10, 50), RANDOM_POCKETS),
    ((5, 1000, 100, 400), RANDOM_POCKETS),
    # reals, with and without cents, and real/int mixes
    ((0.5, 100, 10, 50), RANDOM_POCKETS),
    ((0.1, 100.456, 5, 30.5), RANDOM_POCKETS),
    ((0.2, 99.99, 3.3, 20), RANDOM_POCKETS),
    ((1.0, 100, 10, 50), RANDOM_POCKETS),
    ((1, 100.0, 10, 50), RANDOM_POCKETS),
    ((1, 100, 10.0, 50), RANDOM_POCKETS),
    ((1, 100, 10, 50.0), RANDOM_POCKETS),
    ((0.07, 12.34, 0.5, 6.66), RANDOM_POCKETS),
    ((2.5, 1000, 25.5, 500), RANDOM_POCKETS),
    # negative and fractional limits, NaN and infinite ones
    ((1, 100, 10, -5), RANDOM_POCKETS),
    ((1, 100, -0.5, 50), RANDOM_POCKETS),
    ((0.5, -100, 10, 50), RANDOM_POCKETS),
    ((1, -100.25, 3, 1000), RANDOM_POCKETS),
    ((1, 100, math.nan, 50), RANDOM_POCKETS),
    ((1, 100, 10, math.nan), RANDOM_POCKETS),
    ((1, 100, 10, math.inf), LOSING_RUN),  # stakes past 2 * 3**32, int balance < -2**53
    ((0.5, 100, 10, math.inf), LOSING_RUN),  # real stakes past the table
    ((1, 100.0, 10, math.inf), LOSING_RUN),
    # around 2**53: the fast path hands over to the generic path, within or before a session
    ((2**50, 2**52, 2**51, 2**52), RANDOM_POCKETS),
    ((2**51, 2**53 - 2**52, 2**52, 2**53), RANDOM_POCKETS),
    ((1, 2**53 - 20, 10, 50), RANDOM_POCKETS),  # balance beyond round2's native range
    ((1, 2**53, 10, 50), RANDOM_POCKETS),  # initial_balance + goal beyond 2**53
    ((1, -(2**53), 10, 50), RANDOM_POCKETS),
    ((3, 2**53 - 3, -(2**53), 2**53), RANDOM_POCKETS),
    ((1.5, 2.0**53, 10, 50), RANDOM_POCKETS),
    ((1, -(2**53) + 1, 10, 7.0), LOSING_RUN),  # then -2**53 - 1 >= -2.0**53 is false
    ((0.25, 2.0**46 - 1, 2, 20), RANDOM_POCKETS),
    # ints at and beyond +-2**53 with a float partner: the sum is the int's nearest double,
    # which the int itself then compares with exactly
    ((1, 2**53 + 3, 0.0, 2**53 + 3), ALWAYS_LOSING),
    ((1, 2**53 + 1, 0.0, 2**53 + 1), ALWAYS_LOSING),
    ((1, 2**53, 0.0, 2**53), ALWAYS_LOSING),
    ((1, 2**53 - 1, 0.0, 2**53 - 1), ALWAYS_LOSING),
    ((1, 2**53 + 3, 10, 2.0**53), RANDOM_POCKETS),
    ((1, 2**53 + 5, 0.5, 2**54), LOSING_RUN),
    ((1, -(2**53) - 3, 0.0, -(2**54)), ALWAYS_LOSING),
    ((1, -(2**53) - 1, 2.0, -(2**54) - 1), RANDOM_POCKETS),
    ((2**53 + 1, 2**60, 1.0, 2**60), ALWAYS_LOSING),
    ((0.5, 2**53 + 3, 1, 2**53 + 3), ALWAYS_LOSING),
    # huge ints: the generic path from the start
    ((1, 10**30, 10, 50), RANDOM_POCKETS),
    ((10**20, 10**22, 10**21, 10**22), RANDOM_POCKETS),
    ((1, 100, 10, 10**40), LOSING_RUN),
    # not positive, not a number
    ((0, 100, 10, 50), RANDOM_POCKETS),
    ((-0.5, 100, 10, 50), RANDOM_POCKETS),
    ((math.nan, 100, 10, 50), RANDOM_POCKETS),
    ((1, "100", 10, 50), RANDOM_POCKETS),
    ((1, 100, None, 50), RANDOM_POCKETS),
    ((True, 100, 10, 50), RANDOM_POCKETS),
    ((Fraction(1, 2), 100, 10, 50), RANDOM_POCKETS),
    ((Decimal("0.5"), Decimal("100"), Decimal(10), Decimal(50)), RANDOM_POCKETS),
]


@pytest.mark.parametrize("params, pockets", CASES)
def test_fast_and_generic_paths_agree_with_the_twin(monkeypatch, params, pockets):
    fast, slow, expected = three_ways(monkeypatch, params, pockets)
    assert fast == slow == expected


ODD_RESULTS = [
    5.0,
    True,
    "5",
    None,
    12.0,
    12.5,
    False,
    0,
    37,
    -1,
    2**70,
    -(2**70),
    math.nan,
    math.inf,
    F(5.0),
    I(7),
    F(13.0),
    Decimal(25),
    Fraction(36),
    Fraction(1, 2),
    1 + 0j,
    25.000000000000004,
    Seen(5, None),
    Seen(13, None),
    Seen(36, None),
    24,
    25,
    36,
    1,
    12,
    13,
    # floats at the edges of the dozens
    0.0,
    1.0,
    13.0,
    24.0,
    25.0,
    36.0,
    37.0,
    25.5,
]
# each odd result followed by a plain win, so that no session ends on a losing run
ODD_POCKETS = [pocket for result in ODD_RESULTS for pocket in (result, 1)]


@pytest.mark.parametrize(
    "params",
    [
        (1, 1000, 100, 500),
        (0.5, 1000.0, 50, 400),
        (1, 2**53 - 600, 100, 500),
        (I(1), 1000, 100, 500),
    ],
)
def test_wheel_results_of_every_kind(monkeypatch, params):
    """Only a result equal to a member wins; odd results meet the list items in list order."""
    fast, slow, expected = three_ways(monkeypatch, params, ODD_POCKETS)
    assert fast == slow == expected
    assert fast[1] > len(ODD_POCKETS) and fast[2], "every result was drawn"


@settings(max_examples=150, deadline=None)
@given(
    base_unit=st.one_of(st.integers(1, 20), st.sampled_from([0.01, 0.1, 0.2, 0.25, 0.5, 2.5])),
    initial_balance=st.one_of(
        st.integers(-50, 2000), st.floats(-50, 2000).map(lambda x: round(x, 3))
    ),
    goal=st.one_of(st.integers(-5, 60), st.floats(-5, 60)),
    max_loss=st.one_of(st.integers(-5, 1500), st.floats(-5, 1500)),
    pockets=st.lists(
        st.one_of(st.integers(0, 36), st.sampled_from([5.0, True, 12.5, None])),
        min_size=1,
        max_size=60,
    ),
)
def test_paths_agree_on_random_sessions(base_unit, initial_balance, goal, max_loss, pockets):
    params = (base_unit, initial_balance, goal, max_loss)
    with pytest.MonkeyPatch.context() as monkeypatch:
        fast, slow, expected = three_ways(monkeypatch, params, pockets)
    assert fast == slow == expected


class ShortWheel(Wheel):
    """A Wheel that ends the session after `limit` calls: with a base unit below a cent a
    won cycle may gain nothing, and a session could go on for ever."""

    def __init__(self, pockets, limit=5000):
        super().__init__(pockets)
        self.limit = limit

    def __call__(self):
        if self.calls == self.limit:
            raise LookupError("the wheel's script is played out")
        return super().__call__()


@settings(max_examples=100, deadline=None, derandomize=True)
@given(
    base_unit=st.integers(26, 99).map(lambda n: n / 10000),  # 0.0026 to 0.0099
    initial_balance=st.integers(1, 500),
    goal=st.integers(1, 9).map(lambda c: c / 100),  # a few cents
    max_loss=st.one_of(st.integers(1, 50), st.integers(1, 500).map(lambda c: c / 100)),
    pockets=st.lists(st.integers(0, 36), min_size=1, max_size=40),
)
def test_base_units_below_a_cent_on_an_int_balance(
    base_unit, initial_balance, goal, max_loss, pockets
):
    # the first stake rounds the int balance to a real, and may leave it as it was
    params = (base_unit, initial_balance, goal, max_loss)
    with pytest.MonkeyPatch.context() as monkeypatch:
        fast, slow, expected = three_ways(monkeypatch, params, pockets, ShortWheel)
    assert fast == slow == expected


@pytest.mark.parametrize("params", [(1, 100, 10, 50), (0.1, 100, 3, 20), (I(1), 100, 10, 50)])
def test_estimate_runs_the_same_sessions_by_either_path(monkeypatch, capsys, params):
    """The module's own simulator runs directly; a wrapper around it is called 10000 times."""

    def play(simulator):
        wheel = Wheel(RANDOM_POCKETS)
        monkeypatch.setattr(Sorvane, "Percentages", types.ModuleType("Percentages"))
        Sorvane.Percentages.spin_wheel = wheel
        monkeypatch.setattr(Sorvane, "Sorvane_Simulator", simulator)
        return Sorvane.Sorvane_Percentage(*params), wheel.calls

    own = Sorvane.Sorvane_Simulator
    sessions = []

    def wrapper(*args):
        sessions.append(args)
        return own(*args)

    direct = play(own)
    wrapped = play(wrapper)
    wheel = Wheel(RANDOM_POCKETS)
    expected = twins.estimate_with(lambda *a: twins.simulate(*a, spin_wheel=wheel), *params)
    assert direct == wrapped == (expected, wheel.calls)
    assert len(sessions) == 10000 and set(sessions) == {params}
    assert capsys.readouterr().out == "Please wait while calculating the probability ...\n" * 2


def test_names_replaced_during_an_estimate_take_effect_at_once(monkeypatch, capsys):
    """The wheel rebinds Sorvane_Simulator, then its own spin_wheel, then Percentages."""
    own = Sorvane.Sorvane_Simulator
    events = []
    first = types.ModuleType("Percentages")
    second = types.ModuleType("Percentages")
    calls = itertools.count(1)

    def wrapper(*args):
        events.append("session")
        return own(*args)

    def spin():
        n = next(calls)
        if n == 1000:
            Sorvane.Sorvane_Simulator = wrapper
        elif n == 2000:
            Sorvane.Sorvane_Simulator = own
            first.spin_wheel = other_spin
        return RANDOM_POCKETS[n % len(RANDOM_POCKETS)]

    def other_spin():
        n = next(calls)
        events.append("other")
        if n == 3000:
            Sorvane.Percentages = second
        return RANDOM_POCKETS[n % len(RANDOM_POCKETS)]

    def last_spin():
        events.append("second")
        return RANDOM_POCKETS[next(calls) % len(RANDOM_POCKETS)]

    first.spin_wheel = spin
    second.spin_wheel = last_spin
    monkeypatch.setattr(Sorvane, "Percentages", first)
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", own)
    percentage = Sorvane.Sorvane_Percentage(1, 100, 10, 50)
    capsys.readouterr()

    # the same wheel sequence through the twin, which looks every name up as it goes
    calls = itertools.count(1)
    replay = []
    first.spin_wheel, Sorvane.Percentages, Sorvane.Sorvane_Simulator = spin, first, own
    recorded, events[:] = events[:], []

    def twin_wheel():
        before = len(events)
        result = Sorvane.Percentages.spin_wheel()
        replay.extend(events[before:])
        del events[before:]
        return result

    def twin_session(*args):
        if Sorvane.Sorvane_Simulator is wrapper:
            replay.append("session")
        return twins.simulate(*args, spin_wheel=twin_wheel)

    expected = twins.estimate_with(twin_session, 1, 100, 10, 50)
    assert percentage == expected
    assert recorded == replay
    assert {"session", "other", "second"} <= set(recorded)


def test_a_module_class_change_is_seen_at_the_next_spin(monkeypatch):
    """A module's __class__ may change under the cache; getattr then goes through the class."""
    wheel = types.ModuleType("Percentages")
    spins = []

    class Haunted(types.ModuleType):
        @property
        def spin_wheel(self):
            return lambda: spins.append("property") or 5

    def spin():
        spins.append("dict")
        if len(spins) == 2:
            wheel.__class__ = Haunted
        return 0

    wheel.spin_wheel = spin
    monkeypatch.setattr(Sorvane, "Percentages", wheel)
    assert Sorvane.Sorvane_Simulator(1, 100, 3, 50) == "yes"
    assert spins == ["dict"] * 2 + ["property"] * 3


def test_a_namespace_with_other_keys_than_str_is_looked_up_as_ever(monkeypatch):
    wheel = types.ModuleType("Percentages")
    wheel.__dict__[("not", "a", "name")] = None
    pockets = iter([0, 0, 5, 5])
    wheel.spin_wheel = lambda: next(pockets)
    monkeypatch.setattr(Sorvane, "Percentages", wheel)
    assert Sorvane.Sorvane_Simulator(1, 100, 2, 50) == "yes"


@pytest.mark.parametrize(
    "values", [(1, 100, 10, 50), (I(1), 100, 10, 50)], ids=["fast-path", "generic-path"]
)
def test_no_wheel_is_kept_alive_while_a_result_compares(monkeypatch, values):
    """Like the generic path, the fast path holds the wheel only over its call.

    A wheel result's __eq__ replaces the wheel; the replaced one must be gone by then.
    """
    module = types.ModuleType("Percentages")
    verdicts = []

    class Replacing:
        def __eq__(self, other):
            if other == 1:  # once per membership test
                gone = weakref.ref(module.spin_wheel)
                module.spin_wheel = make_wheel()
                verdicts.append(gone() is None)
            return False

        __hash__ = None

    def make_wheel():
        return lambda: Replacing()

    module.spin_wheel = make_wheel()
    monkeypatch.setattr(Sorvane, "Percentages", module)
    assert Sorvane.Sorvane_Simulator(*values) == "no"
    assert verdicts == [True] * 3


class Own(float):
    """A float subclass whose own methods count their calls (on the class)."""

    calls = 0

    @staticmethod
    def counted():
        Own.calls += 1


class Tripling(Own):
    """Its products are three times float's."""

    def __mul__(self, other):
        self.counted()
        return Tripling(float(self) * other * 3)

    __rmul__ = __mul__


class Offset(Own):
    """Its sums and differences are a cent more than float's."""

    def __add__(self, other):
        self.counted()
        return Offset(float(self) + other + 0.01)

    __radd__ = __add__

    def __rsub__(self, other):
        self.counted()
        return Offset(other - float(self) + 0.01)


class Reversed(Own):
    """Its order is float's the other way round."""

    def __gt__(self, other):
        self.counted()
        return float(self) < other

    def __lt__(self, other):
        self.counted()
        return float(self) > other


class Truncating(Own):
    """Its rounding drops the fraction."""

    def __round__(self, ndigits=None):
        self.counted()
        return Truncating(math.trunc(self))


@pytest.mark.parametrize(
    "params",
    [
        # each number where its own method is called: base_unit * ..., initial_balance + goal,
        # initial_balance - max_loss, base_unit > 0, round(initial_balance, 2)
        (Tripling(1.0), 1000, 100, 500),
        (Tripling(0.5), 1000.0, 30, 200),
        (1, Offset(1000.0), 100, 500),
        (1, 1000, Offset(100.0), 500),
        (1, 1000, 100, Offset(500.0)),
        (Reversed(1.0), 1000, 100, 500),
        (Reversed(-1.0), 1000, 100, 500),
        (1, Truncating(1000.5), 100, 500),
        (0.5, Truncating(1000.25), 30, 200),
    ],
    ids=lambda params: "-".join(type(v).__name__ for v in params),
)
def test_float_subclasses_with_their_own_arithmetic_give_their_own_answer(monkeypatch, params):
    """Such a number takes the generic path, and its own methods decide the session."""

    def play(simulator):
        Own.calls = 0
        wheel = Wheel(RANDOM_POCKETS)
        answer = outcome(lambda: simulator(*params, wheel))
        return answer, wheel.calls, Own.calls

    def native(*args):
        *values, wheel = args
        monkeypatch.setattr(Sorvane, "Percentages", types.ModuleType("Percentages"))
        Sorvane.Percentages.spin_wheel = wheel
        return Sorvane.Sorvane_Simulator(*values)

    got = play(native)
    expected = play(lambda *args: twins.simulate(*args[:4], spin_wheel=args[4]))
    assert got == expected
    assert expected[2] > 0  # the subclass's own methods took part


class Colliding:
    """A key with the hash of "spin_wheel" whose comparison raises once armed."""

    def __init__(self):
        self.armed = False
        self.comparisons = 0

    def __hash__(self):
        return hash("spin_wheel")

    def __eq__(self, other):
        self.comparisons += 1
        if self.armed:
            raise LookupError("compared")
        return False


def collide_now(namespace):
    """The namespace loses its spin_wheel and holds an armed Colliding key instead."""
    key = Colliding()
    del namespace["spin_wheel"]
    namespace[key] = None
    key.armed = True
    return key


CALLERS = {
    "simulator": lambda module: module.Sorvane_Simulator(1, 100, 10, 50),
    "simulator, generic path": lambda module: module.Sorvane_Simulator(I(1), 100, 10, 50),
    "estimate": lambda module: module.Sorvane_Percentage(1, 100, 10, 50),
}


@pytest.mark.parametrize("at_spin", [0, 2], ids=["before-the-call", "at-the-second-spin"])
@pytest.mark.parametrize("caller", CALLERS)
def test_a_raising_key_met_by_the_wheel_lookup(monkeypatch, capsys, caller, at_spin):
    """The error of the comparison reaches the caller, after that one comparison."""

    def play(module):
        namespace = types.ModuleType("Percentages")
        spins = itertools.count(1)
        colliding = []

        def wheel():
            if next(spins) == at_spin:
                colliding.append(collide_now(vars(namespace)))
            return 0

        namespace.spin_wheel = wheel
        if at_spin == 0:
            colliding.append(collide_now(vars(namespace)))
        monkeypatch.setattr(Sorvane, "Percentages", namespace)
        with pytest.raises(LookupError, match="compared"):
            CALLERS[caller](module)
        return colliding[0].comparisons, next(spins) - 1

    got = play(Sorvane)
    expected = play(twins.Twins(Sorvane, own=["Sorvane_Simulator"]))
    assert got == expected == (1, at_spin)
    capsys.readouterr()


def equal_key(name):
    """A str equal to `name` that is another object than the interned name."""
    key = "".join([name[:3], name[3:]])
    assert key == name and key is not sys.intern(name)
    return key


@pytest.mark.parametrize("name", ["Percentages", "spin_wheel", "Sorvane_Simulator"])
def test_a_name_rebound_through_an_equal_key_is_seen_at_once(monkeypatch, capsys, name):
    """The namespace dict is given another str object equal to the name, as code that
    builds its keys at run time does; the next spin (or session) must see the new value.

    The wheel always loses, so each session of (1, 100, 10, 50) is three spins; the
    rebinding happens on the 30th spin, the last of the tenth session.
    """
    spins = {"old": 0, "new": 0}
    sessions = []
    old_wheel = types.ModuleType("Percentages")
    new_wheel = types.ModuleType("Percentages")
    own = Sorvane.Sorvane_Simulator

    def wrapper(*args):
        sessions.append(args)
        return own(*args)

    replacements = {
        "Percentages": (vars(Sorvane), new_wheel),
        "spin_wheel": (vars(old_wheel), lambda: spins.__setitem__("new", spins["new"] + 1) or 0),
        "Sorvane_Simulator": (vars(Sorvane), wrapper),
    }

    def old_spin():
        spins["old"] += 1
        if spins["old"] == 30:
            namespace, value = replacements[name]
            namespace[equal_key(name)] = value
        return 0

    def new_spin():
        spins["new"] += 1
        return 0

    old_wheel.spin_wheel = old_spin
    new_wheel.spin_wheel = new_spin
    monkeypatch.setattr(Sorvane, "Percentages", old_wheel)
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", own)
    assert Sorvane.Sorvane_Percentage(1, 100, 10, 50) == 0.0
    capsys.readouterr()
    if name == "Sorvane_Simulator":
        assert (spins["old"], spins["new"], len(sessions)) == (30000, 0, 9990)
    else:
        assert (spins["old"], spins["new"], len(sessions)) == (30, 29970, 0)
