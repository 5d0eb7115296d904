"""Exact odds that a simulated Sorvane session reaches its goal on a fair wheel.

The simulator stakes u on each of two dozens at the start of a cycle and
triples both stakes after every loss. A spin is won when the wheel gives one
of the 24 pockets of the first and third dozens, so on a fair European wheel
(37 pockets) a spin is won with p = 24/37 and lost with q = 13/37.

The closed form. With exact amounts a losing run of j spins costs
2u(1 + 3 + ... + 3^(j-1)) = u(3^j - 1), and a win at the next spin pays
3 * u * 3^j: every cycle that ends in a win gains exactly u. The simulator
places the spin after j losses only while the balance still covers that
stake above the floor I - M, which from the cycle's start balance B means
B - (I - M) >= u(3^(j+1) - 1). From B = I + c*u (c cycles won so far) at most

    n_c = max{ n >= 0 : u(3^n - 1) <= M + c*u }

spins in a row can be played; a cycle is lost, and with it the session, when
all n_c of them lose (probability q^n_c, and at once when n_c is 0). The
session wins after c* = ceil(G / u) won cycles (none when G <= 0), so

    P(goal) = prod over c = 0 .. c*-1 of (1 - q^n_c).

I drops out. n_c grows with c only now and then, so the product is taken in
runs of equal n_c.

Where it is exact. With whole amounts (integers, or reals with integral
values well inside 2**53) every balance, stake and test of the simulator is
exact, and the closed form gives the simulator's own odds. With amounts in
whole cents (0.1, 2.5, ...) the simulator's balance is a binary real that
is rounded to 2 places after every stake and every win, and its tests
compare such reals: a test that is an exact tie in cents may come out either
way. There the odds are computed over the chain's actual states: every
balance a cycle can start from, with the simulator's very arithmetic and
rounding, each losing run walked spin by spin. When that agrees with the
closed form on the exact cents, rounding to 2 places changed nothing; when
it does not, the state computation is the exact figure for the simulator.
Amounts finer than a cent get the state computation alone. No exact figure
is given for values that are not finite numbers, a base unit not above 0,
a chain whose rounded balance can fall after a won cycle, or one of more
than MAX_STATES cycle starts.
"""

import math
from dataclasses import dataclass
from fractions import Fraction
from numbers import Real

WIN = Fraction(24, 37)
LOSS = Fraction(13, 37)
SESSIONS = 10000  # sessions per estimate, as the strategy module plays them
MAX_STATES = 300_000  # cycle starts the state computation walks at most
MAX_RUN = 2000  # losses in a row: beyond this the stake is no finite real


@dataclass(frozen=True)
class Exact:
    """The exact probability (0 to 1) that a session reaches its goal, or None."""

    probability: float | None
    method: str  # "closed form", "states" or "none"
    note: str
    states: int = 0  # cycle starts walked by the state computation

    @property
    def percentage(self):
        return None if self.probability is None else 100 * self.probability


def sampling_sd(probability, sessions=SESSIONS):
    """Standard deviation of an estimate over `sessions` sessions, in percentage points."""
    return 100 * math.sqrt(probability * (1 - probability) / sessions)


# ---- the closed form --------------------------------------------------------------------
def closed_form(base_unit, goal, max_loss, exact=False):
    """prod (1 - q^n_c) for exact amounts (ints or Fractions); a Fraction if `exact`."""
    u, g, m = Fraction(base_unit), Fraction(goal), Fraction(max_loss)
    if u <= 0:
        raise ValueError("base unit must be greater than 0")
    q = LOSS if exact else float(LOSS)
    one = Fraction(1) if exact else 1.0
    result = one
    for n, count in closed_form_steps(u, g, m):
        factor = one - q**n
        if factor == 0:
            return factor
        result *= factor**count
    return result


def closed_form_steps(base_unit, goal, max_loss):
    """[(n, cycles)]: how many cycles are played with at most n spins in a row."""
    u, g, m = Fraction(base_unit), Fraction(goal), Fraction(max_loss)
    # n + 1 losses in a row are playable from cycle c when u(3^(n+1) - 1) <= M + c u.
    return _runs(
        math.ceil(g / u),
        lambda n: u * (3 ** (n + 1) - 1) <= m,
        lambda n: math.ceil((u * (3 ** (n + 1) - 1) - m) / u),
    )


def _runs(cycles, from_the_start, first_cycle):
    """[(n, cycles)] over the cycles 0 .. cycles - 1, where a run grows by one loss at each
    cycle `first_cycle(n)` from which n + 1 losses in a row are playable (`from_the_start(n)`
    where already the first is)."""
    steps, c, n = [], 0, 0
    while from_the_start(n):
        n += 1
    while c < cycles:
        count = min(max(c, first_cycle(n)), cycles) - c
        if count:
            steps.append((n, count))
        c += count
        n += 1
    return steps


# ---- the chain's states, with the simulator's arithmetic ----------------------------------
class NoExactFigure(Exception):
    pass


def cycle(base_unit, initial_balance, goal, max_loss, start):
    """One cycle from balance `start` with no loss yet, as the simulator plays it.

    Returns (wins, end): wins is [(j, balance)], the balance after a win at
    the spin that follows j losses, and end is (j, reached), the losing run
    after which the session stops and whether it stops at its goal.
    """
    wins, (loses, reached, _) = _ends(base_unit, initial_balance, goal, max_loss, start, None)
    return wins, (loses, reached)


def _cycle_starts(start, ends, max_states):
    """{balance: ends(balance)} for every cycle start the session can reach from `start`."""
    moves, todo = {}, [start]
    while todo:
        balance = todo.pop()
        if balance in moves:
            continue
        if len(moves) >= max_states:
            raise NoExactFigure(f"more than {max_states} cycle starts")
        wins, end = ends(balance)
        for _, after in wins:
            if after < balance:
                raise NoExactFigure(
                    f"a won cycle can end below its start ({after!r} < {balance!r})"
                )
            if after not in moves:
                todo.append(after)
        moves[balance] = (wins, end)
    return moves


def chain(base_unit, initial_balance, goal, max_loss, exact=False, max_states=MAX_STATES):
    """(probability, states) over every cycle start the session can reach.

    The probability is a Fraction if `exact`, else a float.
    """
    p, q = (WIN, LOSS) if exact else (float(WIN), float(LOSS))
    one = Fraction(1) if exact else 1.0
    start = round(initial_balance, 2)
    moves = _cycle_starts(
        start,
        lambda balance: cycle(base_unit, initial_balance, goal, max_loss, balance),
        max_states,
    )
    value = {}
    for balance in sorted(moves, reverse=True):  # every cycle leads to a higher start, or back
        wins, (last, reached) = moves[balance]
        total = q**last if reached else one - one
        again = one - one
        for j, after in wins:
            if after == balance:
                again += p * q**j  # a win that leaves the balance as it was
            else:
                total += p * q**j * value[after]
        if again == 1:
            raise NoExactFigure("the balance never moves")
        value[balance] = total / (one - again)
    return value[start], len(moves)


# ---- the figure for an estimate ----------------------------------------------------------
def _finite(x):
    return isinstance(x, Real) and math.isfinite(x)


def _whole(x):
    return isinstance(x, int) or (isinstance(x, float) and x.is_integer())


def _cents(x):
    scaled = x * 100
    return abs(scaled - round(scaled)) <= 1e-9 * max(1.0, abs(scaled))


def exact_odds(base_unit, initial_balance, goal, max_loss):
    """The exact probability for the simulator's session on a fair European wheel."""
    values = (base_unit, initial_balance, goal, max_loss)
    if not all(_finite(x) for x in values):
        return Exact(None, "none", "not every amount is a finite number")
    if not base_unit > 0:
        return Exact(None, "none", "the base unit is not above 0")
    if all(_whole(x) for x in values) and max(abs(x) for x in values) < 2**40:
        steps = closed_form_steps(int(base_unit), int(goal), int(max_loss))
        runs = ", ".join(f"{count} with {n}" for n, count in steps) or "none"
        return Exact(
            float(closed_form(int(base_unit), int(goal), int(max_loss))),
            "closed form",
            f"whole amounts, exact arithmetic; cycles with at most n spins in a row: {runs}",
        )
    try:
        value, states = chain(*values)
    except (NoExactFigure, OverflowError) as e:
        return Exact(None, "none", f"no exact figure: {e}")
    if all(_cents(x) for x in values):
        cents = [Fraction(round(x * 100), 100) for x in (base_unit, goal, max_loss)]
        formula = float(closed_form(*cents))
        if abs(formula - value) <= 1e-12:
            return Exact(
                value,
                "closed form",
                f"whole cents: rounding to 2 places changes nothing over {states} cycle starts",
                states,
            )
        return Exact(
            value,
            "states",
            f"whole cents, but rounding to 2 places changes the chain (closed form "
            f"{100 * formula:.4f} %): {states} cycle starts with the simulator's rounding",
            states,
        )
    return Exact(
        value,
        "states",
        f"amounts finer than a cent: {states} cycle starts with the simulator's rounding",
        states,
    )


def describe(estimate, exact):
    """'58.33 % (exact 58.46 %, sampling sd 0.49 pt)' for an estimate in percent."""
    if exact.probability is None:
        sd = sampling_sd(estimate / 100)
        return f"{estimate:.2f} % (no exact figure, sampling sd {sd:.2f} pt)"
    return (
        f"{estimate:.2f} % (exact {exact.percentage:.2f} %, "
        f"sampling sd {sampling_sd(exact.probability):.2f} pt)"
    )


def distance(estimate, exact):
    """How many sampling sd the estimate lies from the exact value (None without one)."""
    if exact.probability is None:
        return None
    sd = sampling_sd(exact.probability)
    diff = estimate - exact.percentage
    if sd == 0:
        return 0.0 if abs(diff) < 1e-9 else math.copysign(math.inf, diff)
    return diff / sd


# ---- the expected result -------------------------------------------------------------------
# The same chain gives the whole distribution of a session's end, not only its odds:
# from every cycle start the cycle ends in a win after j losses (probability p q^j,
# j + 1 spins) or ends the session after its last playable run (q^n, n spins).
#
# A live session plays the same progression with other stop tests: it goes on while
# the balance covers three stakes of one position above the floor (not the coming
# stake of both), and while the stake on one position stays within the table's limit;
# its stake is rounded to 2 places before it is placed. `table_limit` selects these
# rules; without it the figures are the simulator's.
ROUND_SECONDS = 35.0  # a round at the host's table: 15 s of betting, 20 s of spin


@dataclass(frozen=True)
class Expected:
    """Exact figures of one session: the odds, the expected final balance and spins."""

    probability: float | None
    final_balance: float | None
    spins: float | None
    initial_balance: float
    method: str  # "closed form", "states" or "none"
    note: str
    states: int = 0

    @property
    def net(self):
        return None if self.final_balance is None else self.final_balance - self.initial_balance

    @property
    def table_seconds(self):
        """Expected table time at the host's pace, one round per spin."""
        return None if self.spins is None else self.spins * ROUND_SECONDS

    @property
    def percentage(self):
        return None if self.probability is None else 100 * self.probability


def _ends(base_unit, initial_balance, goal, max_loss, start, table_limit):
    """One cycle from `start`: ([(j, balance after a win after j losses)], (n, reached, end balance))."""
    balance, loses, wins = start, 0, []
    floor = initial_balance - max_loss
    while True:
        if table_limit is None:
            goes_on = balance >= floor + base_unit * (2 * 3**loses)
        else:
            goes_on = (
                balance >= floor + base_unit * 3 ** (loses + 1)
                and base_unit * 3**loses <= table_limit
            )
        if not (goes_on and balance < initial_balance + goal):
            return wins, (loses, balance >= initial_balance + goal, balance)
        if loses >= MAX_RUN:
            raise NoExactFigure(f"more than {MAX_RUN} losses in a row stay playable")
        bet_amount = base_unit * (2 * 3**loses)
        if table_limit is not None:
            bet_amount = round(bet_amount, 2)
        balance = round(balance - bet_amount, 2)
        wins.append((loses, round(balance + 3 * bet_amount / 2, 2)))
        loses += 1


def session_chain(
    base_unit, initial_balance, goal, max_loss, table_limit=None, max_states=MAX_STATES
):
    """(probability, expected final balance, expected spins, states) over every cycle start."""
    p, q = float(WIN), float(LOSS)
    start = round(initial_balance, 2)
    moves = _cycle_starts(
        start,
        lambda balance: _ends(base_unit, initial_balance, goal, max_loss, balance, table_limit),
        max_states,
    )
    reach, final, spins = {}, {}, {}
    for balance in sorted(moves, reverse=True):
        wins, (last, reached, end) = moves[balance]
        stop = q**last
        r, f, s = (stop if reached else 0.0), stop * end, stop * last
        again = 0.0
        for j, after in wins:
            w = p * q**j
            s += w * (j + 1)
            if after == balance:
                again += w  # a win that leaves the balance as it was
            else:
                r, f, s = r + w * reach[after], f + w * final[after], s + w * spins[after]
        if again >= 1.0:
            raise NoExactFigure("the balance never moves")
        reach[balance], final[balance], spins[balance] = (
            r / (1 - again),
            f / (1 - again),
            s / (1 - again),
        )
    return reach[start], final[start], spins[start], len(moves)


def _steps(base_unit, goal, max_loss, table_limit):
    """[(n, cycles)] for whole amounts under either rules (see closed_form_steps)."""
    if table_limit is None:
        return closed_form_steps(base_unit, goal, max_loss)
    # Live: the spin after k losses is played from cycle c when 4u 3^k <= M + (c + 1)u
    # (three stakes above the floor after k losses) and u 3^k is within the table's limit.
    u, g, m = Fraction(base_unit), Fraction(goal), Fraction(max_loss)
    cycles = math.ceil(g / u)
    return _runs(
        cycles,
        lambda n: u * 3**n <= table_limit and 4 * u * 3**n <= m + u,
        lambda n: cycles if u * 3**n > table_limit else math.ceil((4 * u * 3**n - m) / u) - 1,
    )


def closed_form_expected(base_unit, initial_balance, goal, max_loss, table_limit=None):
    """(probability, expected final balance, expected spins) for whole amounts, over the runs
    of equal n: cycle c is reached with P_c, and ends the session with q^n_c at the balance
    I + c u - u(3^n_c - 1) after n_c spins; a cycle takes (1 - q^n)/p spins on average."""
    p, q = float(WIN), float(LOSS)
    u, start = base_unit, initial_balance
    reach, final, spins, c = 1.0, 0.0, 0.0, 0
    for n, m in _steps(base_unit, goal, max_loss, table_limit):
        a = 1.0 - q**n  # a cycle of this run is won
        if a == 0.0:
            final += reach * (start + c * u)  # not even the first stake: the session ends here
            return 0.0, final, spins
        s0 = (1 - a**m) / (1 - a)  # sum of a^i, i < m
        s1 = a * (1 - m * a ** (m - 1) + (m - 1) * a**m) / (1 - a) ** 2  # sum of i a^i
        lost_at = start + c * u - u * (3**n - 1)
        final += reach * (1 - a) * (lost_at * s0 + u * s1)
        spins += reach * s0 * a / p
        reach *= a**m
        c += m
    final += reach * (start + c * u)
    return reach, final, spins


def expected_result(base_unit, initial_balance, goal, max_loss, table_limit=None):
    """The exact odds, expected final balance and expected spins of a session on a fair
    European wheel: the simulator's, or with `table_limit` a live session's."""
    values = (base_unit, initial_balance, goal, max_loss) + (
        () if table_limit is None else (table_limit,)
    )
    if not all(_finite(x) for x in values):
        return Expected(
            None, None, None, initial_balance, "none", "not every amount is a finite number"
        )
    if not base_unit > 0:
        return Expected(None, None, None, initial_balance, "none", "the base unit is not above 0")
    if all(_whole(x) for x in values) and max(abs(x) for x in values) < 2**40:
        figures = closed_form_expected(
            int(base_unit),
            int(initial_balance),
            int(goal),
            int(max_loss),
            None if table_limit is None else int(table_limit),
        )
        return Expected(*figures, initial_balance, "closed form", "whole amounts, runs of equal n")
    try:
        probability, final, spins, states = session_chain(*values[:4], table_limit=table_limit)
    except (NoExactFigure, OverflowError) as e:
        return Expected(None, None, None, initial_balance, "none", f"no exact figure: {e}")
    return Expected(
        probability,
        final,
        spins,
        initial_balance,
        "states",
        f"{states} cycle starts with the session's rounding",
        states,
    )


def table_time(seconds):
    """'1 h 27 min' or '12 min 30 s' for a table time in seconds."""
    seconds = round(seconds)
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return f"{h} h {m:02d} min" if h else f"{m} min {s:02d} s"


def describe_expected(figure):
    """'expected final balance 929.02 (-70.98), 153.9 spins, about 1 h 29 min at the table'."""
    if figure.final_balance is None:
        return f"no exact expected result ({figure.note})"
    return (
        f"expected final balance {figure.final_balance:.2f} ({figure.net:+.2f}), "
        f"{figure.spins:.1f} spins, about {table_time(figure.table_seconds)} at the table"
    )


# ---- both rule sets side by side ------------------------------------------------------------
# The module's estimate and search play the simulator's rules; the session the user then
# plays at the table follows the live rules. Each candidate base unit gets both figures.
SIMULATOR_RULES = "simulator's rules"


def live_rules(table_limit):
    """The label of the live rules at a table limit: 'live session, table limit 500'."""
    return f"live session, table limit {table_limit:g}"


def first_bet_refused(base_unit, initial_balance, goal, max_loss, table_limit=None):
    """Why the session places no bet at all (None when it places its first one): the
    first stake is tested as the session tests it, with its rounding."""
    if not all(_finite(x) for x in (base_unit, initial_balance, goal, max_loss)):
        return None
    start = round(initial_balance, 2)
    if start >= initial_balance + goal:
        return None  # the goal is met before the first spin: nothing to bet
    wins, _ = _ends(base_unit, initial_balance, goal, max_loss, start, table_limit)
    if wins:
        return None
    if table_limit is not None and base_unit > table_limit:
        return (
            f"the base unit {base_unit:g} is above the table limit {table_limit:g} of one "
            "position: no bet can be placed"
        )
    if table_limit is not None:
        need, what = 3 * base_unit, "three times the first stake on one position"
    else:
        need, what = 2 * base_unit, "the first stake on both positions"
    return (
        f"the loss limit {max_loss:g} is below {need:g}, {what}, which must stay above the "
        f"floor {initial_balance - max_loss:g}: no bet can be placed"
    )


@dataclass(frozen=True)
class Candidate:
    """One base unit's exact figures under the simulator's rules and a live session's."""

    base_unit: float
    eligible: bool  # the search's rule: at most the goal, the bankroll and the loss limit
    simulator: Expected
    live: Expected


def candidates(units, initial_balance, goal, max_loss, table_limit, max_cycles=None):
    """[Candidate] for every base unit in `units`, in their order. With `max_cycles`, a
    unit whose goal takes more cycles than that gets no figures (a chain too long to walk
    while a page waits)."""
    rows = []
    for unit in units:
        eligible = unit <= goal and unit <= initial_balance and unit <= max_loss
        if max_cycles is not None and _finite(unit) and unit > 0 and goal > max_cycles * unit:
            note = f"more than {max_cycles} cycles to the goal"
            none = Expected(None, None, None, initial_balance, "none", note)
            rows.append(Candidate(unit, eligible, none, none))
            continue
        rows.append(
            Candidate(
                unit,
                eligible,
                expected_result(unit, initial_balance, goal, max_loss),
                expected_result(unit, initial_balance, goal, max_loss, table_limit=table_limit),
            )
        )
    return rows


def best(rows, rules):
    """The first eligible Candidate with the highest exact odds under `rules` ("simulator"
    or "live"), or None when one of them has no exact figure or none is eligible."""
    shown = [r for r in rows if r.eligible]
    if not shown or any(getattr(r, rules).probability is None for r in shown):
        return None
    top = max(getattr(r, rules).probability for r in shown)
    return next(r for r in shown if getattr(r, rules).probability >= top - 1e-12)
