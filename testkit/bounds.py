"""Boundary cases: every comparison against a limit, drawn at the limit and one step either side.

A rule written with `<` where `<=` was meant (or the bound computed one cent off) shows only
at the bound. The engine's rules and the simulated host's are listed once here, each as a
builder that, from a drawn base unit, bankroll and number of spins, gives the arguments that
put the compared value exactly on its limit; `either_side` then moves the limit one step each
way. The tests compare the engine with its twin on each point, the server with its rule.
"""

from typing import Callable, NamedTuple

CENT = 0.01
SIDES = (("below", -1), ("at", 0), ("above", 1))


def either_side(value, step):
    """[(side, value)]: one step below the bound, the bound itself (its own type kept: an int
    bound stays an int), one step above."""
    return [(side, value + sign * step if sign else value) for side, sign in SIDES]


# ---- the engine's balances, as the engine computes them ----------------------------------


def _balance_after(base_unit, initial_balance, spins, won, stake):
    balance, loses = round(initial_balance, 2), 0
    for _ in range(spins):
        bet_amount = stake(base_unit * (2 * 3**loses))
        balance = round(balance - bet_amount, 2)
        if won:
            balance = round(balance + 3 * bet_amount / 2, 2)
        else:
            loses += 1
    return balance, loses


def simulator_after(base_unit, initial_balance, spins, won):
    """The simulator's balance after `spins` spins all won (or all lost), and the losses in a
    row then."""
    return _balance_after(base_unit, initial_balance, spins, won, lambda stake: stake)


def session_after(base_unit, initial_balance, spins, won):
    """The live session's balance after `spins` spins all won (or all lost): its stake is
    rounded to 2 places before it is debited."""
    return _balance_after(base_unit, initial_balance, spins, won, lambda stake: round(stake, 2))


class Point(NamedTuple):
    """The arguments of one engine call, the wheel's one repeated number and the table limit
    (the live session's only)."""

    base_unit: float
    initial_balance: float
    goal: float
    max_loss: float
    pocket: int
    max_dozen: float


class Bound(NamedTuple):
    name: str
    rule: str  # the comparison, as the code writes it
    subject: str  # "simulator" or "session"
    # (base_unit, initial_balance, spins, offset) -> the point whose limit lies `offset` off
    # the value compared at the check after `spins` spins; None when these draws cannot put
    # the value exactly on the limit in binary
    point: Callable[[float, float, int, float], Point | None]
    first_spin: int = 0  # the first spin after which the check can meet its limit


WIN, LOSS = 5, 20  # a first-dozen pocket; a second-dozen pocket, lost on dozens 1 and 3
ROOM = 10**9  # a limit far from the one under test


def _exact(total, part, other):
    """`part`, or None where `other + part` is not exactly `total` (binary rounding)."""
    return part if other + part == total else None


def simulator_goal(u, i, spins, offset):
    balance, _ = simulator_after(u, i, spins, won=True)
    goal = _exact(balance, balance - i, i)  # balance < initial_balance + goal
    return None if goal is None else Point(u, i, goal + offset, ROOM, WIN, ROOM)


def simulator_floor(u, i, spins, offset):
    balance, loses = simulator_after(u, i, spins, won=False)
    stake = u * (2 * 3**loses)
    floor = _exact(balance, balance - stake, stake)  # balance >= (i - max_loss) + stake
    if floor is None or (i - (i - floor)) != floor:
        return None
    return Point(u, i, ROOM, (i - floor) - offset, LOSS, ROOM)


def session_goal(u, i, spins, offset):
    balance, _ = session_after(u, i, spins, won=True)
    goal = _exact(balance, balance - i, i)  # balance < initial_balance + goal; then "Won"
    return None if goal is None else Point(u, i, goal + offset, ROOM, WIN, ROOM)


def _floor_at(u, i, balance, above):
    """max_loss with (i - max_loss) + above == balance exactly, or None."""
    floor = _exact(balance, balance - above, above)
    if floor is None or (i - (i - floor)) != floor:
        return None
    return i - floor


def session_floor(u, i, spins, offset):
    balance, loses = session_after(u, i, spins, won=False)
    # balance >= (initial_balance - max_loss) + base_unit * 3 ** (loses + 1)
    max_loss = _floor_at(u, i, balance, u * 3 ** (loses + 1))
    return None if max_loss is None else Point(u, i, ROOM, max_loss - offset, LOSS, ROOM)


def session_table_limit(u, i, spins, offset):
    # base_unit * 3 ** loses <= max_dozen, the floor far below
    _, loses = session_after(u, i, spins, won=False)
    return Point(u, i + ROOM, ROOM, i + ROOM, LOSS, u * 3**loses + offset)


def session_lost(u, i, spins, offset):
    # after the loop stopped on the floor: "Lost" if
    # balance < (initial_balance - max_loss) + round(base_unit * (2 * 3 ** loses), 2)
    balance, loses = session_after(u, i, spins, won=False)
    if balance == round(i, 2):
        return None  # never "Lost" at the initial balance, whatever the floor
    max_loss = _floor_at(u, i, balance, round(u * (2 * 3**loses), 2))
    return None if max_loss is None else Point(u, i, ROOM, max_loss - offset, LOSS, ROOM)


def session_table_limit_outcome(u, i, spins, offset):
    # the loop stopped on the floor, between "Lost" and going on; then "Table Limit" if
    # base_unit * 3 ** loses > max_dozen, else "Tied": a stake equal to the limit is Tied
    balance, loses = session_after(u, i, spins, won=False)
    if balance == round(i, 2):
        return None
    max_loss = _floor_at(u, i, balance, round(2.5 * u * 3**loses, 2))
    return None if max_loss is None else Point(u, i, ROOM, max_loss, LOSS, u * 3**loses + offset)


ENGINE_BOUNDS = [
    Bound("simulator-goal", "balance < initial_balance + goal", "simulator", simulator_goal),
    Bound(
        "simulator-floor",
        "balance >= (initial_balance - max_loss) + base_unit * (2 * 3**loses)",
        "simulator",
        simulator_floor,
    ),
    Bound("session-goal", "balance < initial_balance + goal", "session", session_goal),
    Bound(
        "session-floor",
        "balance >= (initial_balance - max_loss) + base_unit * 3**(loses + 1)",
        "session",
        session_floor,
    ),
    Bound(
        "session-table-limit", "base_unit * 3**loses <= max_dozen", "session", session_table_limit
    ),
    Bound(
        "session-lost",
        "balance < (initial_balance - max_loss) + round(base_unit * (2 * 3**loses), 2)",
        "session",
        session_lost,
        1,  # at the initial balance never "Lost"
    ),
    Bound(
        "session-table-limit-outcome",
        "base_unit * 3**loses > max_dozen",
        "session",
        session_table_limit_outcome,
        1,
    ),
]


# ---- the simulated host's limits -----------------------------------------------------------


class Limit(NamedTuple):
    """A documented rule of the simulated host: `name`'s value is accepted from `low` to
    `high` (None: no bound on that side; `open_low`: `low` itself refused), in steps of
    `step`."""

    name: str
    low: float | None
    high: float | None
    step: float
    open_low: bool = False

    def accepts(self, value):
        above_low = self.low is None or (value > self.low if self.open_low else value >= self.low)
        return above_low and (self.high is None or value <= self.high)

    def points(self):
        """(label, value) at each bound and one step either side of it."""
        for end, bound in (("low", self.low), ("high", self.high)):
            if bound is not None:
                for side, value in either_side(bound, self.step):
                    yield f"{end}-{side}", value
