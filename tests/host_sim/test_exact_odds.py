"""The exact odds of a simulated session (host_sim/odds.py) against the simulator itself.

Three figures must agree: a brute-force walk of every wheel sequence through
the built module's own Sorvane_Simulator, the state computation with the
simulator's rounding, and, where amounts are whole or rounding to 2 places
changes nothing, the closed form. Then the engine's estimates with the
simulated host's fair wheel must lie within 4.5 sampling sd of the exact value.
"""

import functools
import importlib.util
import json
import math
import os
import re
import sys
import xml.etree.ElementTree as ET
from fractions import Fraction

import pytest

import Sorvane
from testkit import processes
from testkit.paths import ROOT
from testkit.sim import live_session
from host_sim import odds

WIN_POCKET, LOSS_POCKET = 25, 0


class MoreSpins(Exception):
    """The walked session wants a spin past the end of its scripted sequence."""


def sequences(host, params, limit=20000):
    """(path, answer) for every wheel sequence that a session of the built simulator plays
    to its end: each sequence is played through Sorvane_Simulator (True a win), and a
    session that asks for one more spin is split into a win and a loss."""
    leaves, pending = 0, [()]
    while pending:
        path = pending.pop()
        spins = iter(path)

        def wheel():
            try:
                return WIN_POCKET if next(spins) else LOSS_POCKET  # noqa: B023 - this path's
            except StopIteration:
                raise MoreSpins from None

        host.handlers["spin_wheel"] = wheel
        try:
            answer = Sorvane.Sorvane_Simulator(*params)
        except MoreSpins:
            pending += [path + (True,), path + (False,)]
            continue
        leaves += 1
        assert leaves <= limit, "the walk is too large for a brute-force check"
        assert next(spins, None) is None, "the session ended before its sequence did"
        yield path, answer


def weight(path):
    """The probability of one wheel sequence."""
    return odds.WIN ** sum(path) * odds.LOSS ** (len(path) - sum(path))


def engine_walk(host, params):
    """Sum of the probabilities of every wheel sequence after which the built
    simulator answers "yes", and the number of sequences."""
    total, leaves = Fraction(0), 0
    for path, answer in sequences(host, params):
        leaves += 1
        if answer == "yes":
            total += weight(path)
    return total, leaves


# Small sessions: whole amounts, whole cents, and cents where a floor test is an
# exact tie that the simulator's rounded reals decide otherwise.
SMALL = [
    (1, 20, 4, 8),  # 2 spins in a row throughout
    (1, 30, 5, 13),  # 3 in a row from the start
    (2, 50, 6, 16),  # a tie in the floor test at whole amounts: 16 = 2 * (3^2 - 1)
    (1, 10, 6, 3),  # n grows from 1 to 2 along the way
    (5, 100, 10, 4),  # not even the first stake is covered: 0
    (1, 100, 0, 50),  # goal met at the start: 1
    (1, 100, -2, 50),
    (0.5, 20, 2, 4),  # dyadic cents
    (0.3, 10, 0.9, 2.6),
    (0.1, 10, 0.5, 2.6),  # a tie in cents that rounding decides the other way
    (0.1, 10, 0.3, 2.6),
    (0.1, 10, 0.8, 0.2),  # a tie at the seventh cycle that the reals decide as cents do
    (0.1, 10, 0.3, 0.8),
    (0.2, 5.5, 0.6, 1.6),
    (0.25, 7.3, 0.5, 2),
    (1, 100.456, 1, 8),  # the balance starts rounded: 100.46
]


@pytest.mark.parametrize("params", SMALL, ids=str)
def test_the_exact_odds_equal_a_brute_force_walk_of_the_engine(host, params):
    walked, _leaves = engine_walk(host, params)
    states, _ = odds.chain(*params, exact=True)
    assert states == walked
    figure = odds.exact_odds(*params)
    assert figure.probability == pytest.approx(float(walked), abs=1e-12)
    u, initial, goal, max_loss = params
    cents = [Fraction(round(x * 100), 100) for x in (u, goal, max_loss)]
    closed = odds.closed_form(*cents, exact=True)
    if figure.method == "closed form":
        assert closed == walked
    elif "finer than a cent" in figure.note:
        assert initial * 1000 % 10  # 100.456: only the states are exact
    else:
        assert figure.method == "states" and closed != walked


def test_the_walk_finds_the_cases_where_rounding_changes_the_chain(host):
    """(0.1, 10, 0.5, 2.6): with exact cents three spins in a row are playable at
    the start (2.6 = 0.1 * (3^3 - 1)); the simulator's reals refuse the third."""
    params = (0.1, 10, 0.5, 2.6)
    walked, _ = engine_walk(host, params)
    closed = odds.closed_form(Fraction(1, 10), Fraction(1, 2), Fraction(26, 10), exact=True)
    assert closed == (1 - odds.LOSS**3) ** 5
    assert walked != closed
    figure = odds.exact_odds(*params)
    assert figure.method == "states" and "changes the chain" in figure.note
    assert figure.probability == pytest.approx(float(walked), abs=1e-12)


@pytest.mark.parametrize(
    "u, goal, max_loss, expected",
    [
        (1, 100, 500, (1 - odds.LOSS**5) ** 100),  # the demo: 58.46 %
        (1, 10, 50, (1 - odds.LOSS**3) ** 10),
        (1, 10, 52, (1 - odds.LOSS**3) ** 10),
        (1, 10, 1, Fraction(0)),
        (1, 0, 50, Fraction(1)),
        (3, 10, 24, (1 - odds.LOSS**2) ** 4),  # 4 cycles of 3 reach 10
        # 20 spins in a row become playable at c = 8 and 26 at c = 80 (3^3 - 1 = 26):
        (1, 100, 18, (1 - odds.LOSS**2) ** 8 * (1 - odds.LOSS**3) ** 54 * (1 - odds.LOSS**4) ** 38),
    ],
)
def test_the_closed_form(u, goal, max_loss, expected):
    assert odds.closed_form(u, goal, max_loss, exact=True) == expected
    assert odds.closed_form(u, goal, max_loss) == pytest.approx(float(expected), rel=1e-12)


@pytest.mark.parametrize(
    "params, method, note",
    [
        ((1, 1000, 100, 500), "closed form", "whole amounts"),
        ((1.0, 1000.0, 100.0, 500.0), "closed form", "whole amounts"),
        (
            (0.1, 1000, 100, 500),
            "closed form",
            "rounding to 2 places changes nothing over 1001 cycle starts",
        ),
        ((0.1, 10, 1, 2.6), "states", "rounding to 2 places changes the chain"),
        ((0.001, 100, 10, 50), "states", "finer than a cent"),
        ((1, 100.456, 10, 50), "states", "finer than a cent"),
        ((0, 100, 10, 50), "none", "not above 0"),
        ((-1, 100, 10, 50), "none", "not above 0"),
        ((float("nan"), 100, 10, 50), "none", "finite"),
        ((1, float("inf"), 10, 50), "none", "finite"),
        ((1, "100", 10, 50), "none", "finite"),
    ],
)
def test_where_the_figure_is_exact(params, method, note):
    figure = odds.exact_odds(*params)
    assert (figure.method, note in figure.note) == (method, True), figure.note
    assert (figure.probability is None) == (method == "none")


@pytest.mark.parametrize("limit", [1, 1000, 5000])
def test_a_chain_past_its_limit_gives_no_figure(monkeypatch, limit):
    # A session with some 10**6 cycle starts, walked up to a lower limit than the usual
    # 300000 (the same code path, a fraction of the time).
    params = (0.01, 10**5, 10**4, 10)
    with pytest.raises(odds.NoExactFigure, match=rf"^more than {limit} cycle starts$"):
        odds.chain(*params, max_states=limit)
    monkeypatch.setattr(odds, "chain", functools.partial(odds.chain, max_states=limit))
    figure = odds.exact_odds(*params)
    assert (figure.method, figure.probability) == ("none", None)
    assert figure.note == f"no exact figure: more than {limit} cycle starts"


def test_a_chain_within_its_limit_gives_its_figure():
    # (0.1, 1000, 100, 500) has 1001 cycle starts: a limit of exactly that many suffices.
    params = (0.1, 1000, 100, 500)
    value, states = odds.chain(*params, max_states=1001)
    assert states == 1001 and value == odds.exact_odds(*params).probability
    with pytest.raises(odds.NoExactFigure, match="more than 1000 cycle starts"):
        odds.chain(*params, max_states=1000)


def test_a_base_unit_below_a_cent_never_moves_the_balance():
    # 0.002 staked, 0.003 paid: the rounded balance stays at 100.0 and only a
    # losing run long enough to pass the floor ends the session.
    figure = odds.exact_odds(0.001, 100, 10, 50)
    assert figure.probability == 0.0 and figure.states == 1


@pytest.mark.parametrize(
    "estimate, probability, text",
    [
        (58.33, 0.5845720096, "58.33 % (exact 58.46 %, sampling sd 0.49 pt)"),
        (100.0, 1.0, "100.00 % (exact 100.00 %, sampling sd 0.00 pt)"),
        (0.0, 0.0, "0.00 % (exact 0.00 %, sampling sd 0.00 pt)"),
        (50.0, None, "50.00 % (no exact figure, sampling sd 0.50 pt)"),
    ],
)
def test_the_printed_figure(estimate, probability, text):
    figure = odds.Exact(probability, "none" if probability is None else "closed form", "")
    assert odds.describe(estimate, figure) == text


def test_distance_in_sd():
    figure = odds.Exact(0.5, "closed form", "")
    assert odds.distance(51.0, figure) == pytest.approx(2.0)
    assert odds.distance(1.0, odds.Exact(0.0, "closed form", "")) == math.inf
    assert odds.distance(0.0, odds.Exact(0.0, "closed form", "")) == 0.0
    assert odds.distance(1.0, odds.Exact(None, "none", "")) is None


# ---- the engine's estimate with the simulated host's fair wheel ---------------------------
def fair_wheel(seed):
    spec = importlib.util.spec_from_file_location(
        f"fair_wheel_{seed}", ROOT / "host_sim" / "modules" / "Percentages.py"
    )
    wheel = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(wheel)
    wheel.seed(seed)
    return wheel


GRID = [
    (1, 1000, 100, 500),
    (2, 1000, 100, 500),
    (25, 1000, 100, 500),
    (0.1, 100, 10, 50),
    (0.5, 200, 20, 30),
    (5, 200, 50, 150),
    (1, 100, 10, 5),
    (1, 100, 30, 12),
    (0.3, 50, 5, 30),
    (0.1, 10, 1, 2.6),  # rounding changes the chain: the state computation's figure
    (0.2, 5.5, 0.6, 1.6),
    (1, 100, 10, 1),  # exactly 0
    (1, 100, 0, 50),  # exactly 100
]


@pytest.mark.parametrize("params", GRID, ids=str)
def test_the_engine_estimate_lies_within_4_5_sd_of_the_exact_value(monkeypatch, capsys, params):
    seed = sum(ord(c) for c in str(params))  # fixed per grid point: a run can be repeated
    monkeypatch.setattr(Sorvane, "Percentages", fair_wheel(seed))
    estimate = Sorvane.Sorvane_Percentage(*params)
    figure = odds.exact_odds(*params)
    assert figure.probability is not None, figure.note
    sd = odds.sampling_sd(figure.probability)
    assert abs(estimate - figure.percentage) <= 4.5 * sd + 1e-9, (estimate, figure.percentage, sd)
    assert capsys.readouterr().out == "Please wait while calculating the probability ...\n"


# ---- the search command: every candidate beside its exact value --------------------------
@pytest.mark.parametrize(
    "seed, verdict",
    [
        (1, "the pick, base unit 25, is the exact best under the simulator's rules (59.04 %)"),
        # Seed 5 draws base unit 1 above 25, whose exact odds are 0.58 pt higher.
        (
            5,
            (
                "the pick, base unit 1, is not the exact best under the simulator's rules: base unit "
                "25 has 59.04 % (the pick 58.46 %)"
            ),
        ),
    ],
)
def test_the_search_says_whether_its_pick_is_the_exact_best(tmp_path, module_dir, seed, verdict):
    env = dict(os.environ, SORVANE_MODULE_DIR=str(module_dir))
    run = processes.run(
        [
            sys.executable,
            "-m",
            "host_sim",
            "--out",
            str(tmp_path),
            "search",
            "--candidates",
            "25",
            "1",
            "150",
            "--seed",
            str(seed),
        ],
        cwd=ROOT,
        env=env,
    )
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert f"  {verdict}" in lines
    assert "  base unit 150    not eligible: 0.0 % by the search's rule, not simulated" in lines
    # A live session could play 150 (one spin wins the goal: 24/37), but the search never
    # considers it, nor do the best base units named under both rule sets.
    assert (
        "                   live session, table limit 500: exact odds 64.86 %, expected final "
        "balance 991.89 (-8.11), 1.0 spins, about 0 min 35 s at the table"
    ) in lines
    assert (
        "  best base unit by exact odds: 25 (59.04 %) under the simulator's rules, 25 (59.04 %) "
        "in a live session at table limit 500, among the eligible candidates"
    ) in lines
    svg = ET.parse(tmp_path / "search-odds.svg").getroot()
    ns = {"svg": "http://www.w3.org/2000/svg"}
    rows = json.loads(svg.find("svg:metadata", ns).text)["rows"]
    assert [(r["label"], r["eligible"]) for r in rows] == [(25, True), (1, True), (150, False)]
    # The search's own answer is the largest of the estimates the chart shows.
    answer = re.search(r"best base unit (\S+) with (\S+) %", run.stdout)
    picked = [r for r in rows if r["picked"]]
    assert [(str(r["label"]), r["estimate"]) for r in picked] == [(answer[1], float(answer[2]))]
    assert picked[0]["estimate"] == max(r["estimate"] for r in rows)
    assert [r["exact"] for r in rows][:2] == [
        pytest.approx(59.0352, abs=1e-4),
        pytest.approx(58.4572, abs=1e-4),
    ]
    for r in rows[:2]:
        assert (
            f"{r['estimate']:.2f} % (exact {r['exact']:.2f} %, sampling sd {r['sd']:.2f} pt)"
            in run.stdout
        )
    # Each eligible candidate's exact expected result beside its odds: both lose on average.
    assert [round(r["expected"]["net"], 2) for r in rows[:2]] == [
        -9.21,
        -23.36,
    ] and "expected" not in rows[2]
    assert (
        "                   simulator's rules: expected final balance 976.64 (-23.36), 119.0 "
        "spins, about 1 h 09 min at the table"
    ) in lines


# ---- the exact expected result: final balance and spins ----------------------------------
def exact_walk(host, params):
    """(P(yes), E[final balance], E[spins]) over every wheel sequence of the built simulator,
    each sequence's final balance added up spin by spin in exact cents."""
    u, initial, _goal, _max_loss = params
    reach = final = spins = Fraction(0)
    for path, answer in sequences(host, params):
        balance, loses = Fraction(str(round(initial, 2))), 0
        for won in path:
            stake = Fraction(str(u)) * 2 * 3**loses
            balance, loses = (balance + stake / 2, 0) if won else (balance - stake, loses + 1)
        reach += weight(path) * (answer == "yes")
        final += weight(path) * balance
        spins += weight(path) * len(path)
    return reach, final, spins


@pytest.mark.parametrize("params", [p for p in SMALL if p[0] >= 0.1], ids=str)
def test_the_expected_result_equals_a_brute_force_walk_of_the_engine(host, params):
    reach, final, spins = exact_walk(host, params)
    figure = odds.expected_result(*params)
    assert (figure.probability, figure.final_balance, figure.spins) == (
        pytest.approx(float(reach), abs=1e-12),
        pytest.approx(float(final), rel=1e-12),
        pytest.approx(float(spins), rel=1e-12, abs=1e-12),
    )
    assert figure.table_seconds == pytest.approx(35 * float(spins), rel=1e-12, abs=1e-9)
    # The probability is the odds' own figure.
    assert figure.probability == pytest.approx(odds.exact_odds(*params).probability, abs=1e-12)


# Whole amounts, where the closed form over runs of equal n and the walk over the chain's
# states are two computations of the same figures; with and without a table limit.
@pytest.mark.parametrize(
    "params, table_limit",
    [
        ((1, 1000, 100, 500), None),
        ((1, 1000, 100, 500), 500),
        ((2, 1000, 100, 500), 500),
        ((1, 100, 100, 18), None),
        ((5, 1000, 100, 500), 100),
        ((1, 100, 10, 1), None),
        ((3, 200, 50, 150), 27),
        ((1, 30, 3, 13), 2),
    ],
)
def test_the_closed_form_and_the_states_give_the_same_expected_result(params, table_limit):
    closed = odds.closed_form_expected(*params, table_limit=table_limit)
    states = odds.session_chain(*params, table_limit=table_limit)[:3]
    assert closed == pytest.approx(states, rel=1e-12, abs=1e-12)


def test_the_demo_loses_on_average():
    figure = odds.expected_result(1, 1000, 100, 500)
    # (1 - q^5)^100 of sessions end at 1100; a lost cycle c ends at 1000 + c - 242.
    assert (figure.probability, figure.final_balance, figure.spins) == (
        pytest.approx(0.5845720096),
        pytest.approx(976.6378, abs=1e-4),
        pytest.approx(118.9725, abs=1e-4),
    )
    assert figure.net < 0
    assert odds.describe_expected(figure) == (
        "expected final balance 976.64 (-23.36), 119.0 spins, about 1 h 09 min at the table"
    )


class ScriptedWheel:
    """The table's draw: scripted pockets, then MoreSpins."""

    def __init__(self, pockets):
        self.pockets = iter(pockets)

    def randint(self, lo, hi):
        try:
            return next(self.pockets)
        except StopIteration:
            raise MoreSpins from None


LIVE_SMALL = [
    ((1, 20, 4, 8), 500),  # one spin a cycle at first, two from the third cycle on
    ((2, 50, 6, 16), 500),
    ((1, 30, 3, 13), 2),  # the table limit allows one spin a cycle
    ((0.5, 20, 2, 4), 500),  # halves
    ((0.1, 10, 0.5, 2.6), 500),  # cents
]


@pytest.mark.parametrize("params, table_limit", LIVE_SMALL, ids=str)
def test_a_live_sessions_expected_result_equals_a_brute_force_walk_of_the_engine(
    monkeypatch, tmp_path, params, table_limit
):
    """Every wheel sequence through the built live session on the virtual table: its
    record's outcome and final balance and the table's settled spins."""
    won = final = spins = Fraction(0)
    pending, leaves = [()], 0
    while pending:
        path = pending.pop()
        folder = tmp_path / str(leaves)
        try:
            session = live_session(
                folder,
                params,
                table_limit,
                wheel=ScriptedWheel([5 if w else 0 for w in path]),
            )
        except MoreSpins:
            pending += [path + (True,), path + (False,)]
            continue
        table = session.table
        leaves += 1
        assert leaves <= 500 and table.spins_played == len(path)
        weight = odds.WIN ** sum(path) * odds.LOSS ** (len(path) - sum(path))
        won += weight * (session.summary.result == "Won")
        final += weight * Fraction(str(session.summary.balance))
        spins += weight * len(path)
        # The table's time: one round of 35 s a spin, and less than one more round.
        assert 0 <= table.clock.elapsed() - 35 * len(path) < 35
    figure = odds.expected_result(*params, table_limit=table_limit)
    assert (figure.probability, figure.final_balance, figure.spins) == (
        pytest.approx(float(won), abs=1e-12),
        pytest.approx(float(final), rel=1e-12),
        pytest.approx(float(spins), rel=1e-12, abs=1e-12),
    )
    # other stop rules
    assert figure.probability != pytest.approx(odds.exact_odds(*params).probability)


def simulated_sessions(monkeypatch, params, sessions, seed):
    """Final balances and spins of `sessions` calls of the built simulator on the simulated
    host's fair wheel; each final balance added up from the spins it drew, in exact cents,
    and checked against the simulator's own answer."""
    u, initial, goal, _max_loss = params
    wheel = fair_wheel(seed)
    drawn = []

    class Counting:
        @staticmethod
        def spin_wheel():
            pocket = wheel.spin_wheel()
            drawn.append(pocket)
            return pocket

    monkeypatch.setattr(Sorvane, "Percentages", Counting)
    finals, spins = [], []
    for _ in range(sessions):
        drawn.clear()
        answer = Sorvane.Sorvane_Simulator(*params)
        balance, loses = Fraction(str(round(initial, 2))), 0
        for pocket in drawn:
            stake = Fraction(str(u)) * 2 * 3**loses
            won = 1 <= pocket <= 12 or 25 <= pocket <= 36
            balance, loses = (balance + stake / 2, 0) if won else (balance - stake, loses + 1)
        assert (answer == "yes") == (balance >= Fraction(str(initial)) + Fraction(str(goal)))
        finals.append(float(balance))
        spins.append(len(drawn))
    return finals, spins


def mean_and_se(values):
    n = len(values)
    mean = sum(values) / n
    var = sum((v - mean) ** 2 for v in values) / (n - 1)
    return mean, math.sqrt(var / n)


@pytest.mark.parametrize(
    "params, sessions",
    [
        ((1, 1000, 100, 500), 4000),  # the demo's values
        ((0.5, 200, 20, 30), 4000),
        ((5, 200, 50, 150), 4000),
    ],
    ids=str,
)
def test_the_expected_result_lies_within_4_5_se_of_the_mean_of_simulated_sessions(
    monkeypatch, params, sessions
):
    seed = sum(ord(c) for c in str(params))  # fixed per case: a run can be repeated
    finals, spins = simulated_sessions(monkeypatch, params, sessions, seed)
    figure = odds.expected_result(*params)
    for values, exact in ((finals, figure.final_balance), (spins, figure.spins)):
        mean, se = mean_and_se(values)
        assert se > 0 and abs(mean - exact) <= 4.5 * se, (mean, exact, se)


@pytest.mark.parametrize(
    "params, table_limit, sessions",
    [
        ((1, 100, 10, 50), 500, 600),
        ((5, 1000, 100, 500), 100, 300),  # the table limit ends a run of four losses
    ],
    ids=str,
)
def test_a_live_sessions_expected_result_lies_within_4_5_se_of_the_mean_of_played_sessions(
    monkeypatch, tmp_path, params, table_limit, sessions
):
    finals, spins, won = [], [], 0
    for seed in range(sessions):
        session = live_session(tmp_path, params, table_limit, seed=seed)
        finals.append(float(session.summary.balance))
        spins.append(session.table.spins_played)
        won += session.summary.result == "Won"
    figure = odds.expected_result(*params, table_limit=table_limit)
    for values, exact in ((finals, figure.final_balance), (spins, figure.spins)):
        mean, se = mean_and_se(values)
        assert se > 0 and abs(mean - exact) <= 4.5 * se, (mean, exact, se)
    sd = math.sqrt(figure.probability * (1 - figure.probability) / sessions)
    assert abs(won / sessions - figure.probability) <= 4.5 * sd


# ---- both rule sets: the simulator's and the live session's ---------------------------------
def run_search(tmp_path, module_dir, *args, command="search"):
    env = dict(os.environ, SORVANE_MODULE_DIR=str(module_dir))
    run = processes.run(
        [sys.executable, "-m", "host_sim", "--out", str(tmp_path), command, *args],
        cwd=ROOT,
        env=env,
    )
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


def test_the_search_shows_both_rule_sets_for_every_candidate_and_the_live_best(
    tmp_path, module_dir
):
    """The demo's values with the host's candidates: under the simulator's rules base unit 2
    is best (76.46 %), but a live session at the table limit 500 with it reaches the goal
    with 46.40 %; the live best is 0.5 with 68.62 %."""
    lines = run_search(tmp_path, module_dir)
    svg = ET.parse(tmp_path / "search-rules.svg").getroot()
    ns = {"svg": "http://www.w3.org/2000/svg"}
    data = json.loads(svg.find("svg:metadata", ns).text)
    rows = data["rows"]
    units = [0.1, 0.2, 0.5, 1, 2, 5, 10, 25]
    assert [r["base_unit"] for r in rows] == units
    for unit, row in zip(units, rows, strict=True):
        # Each figure against the chain over the session's states, walked anew here.
        sim = odds.session_chain(unit, 1000, 100, 500)
        live = odds.session_chain(unit, 1000, 100, 500, table_limit=500)
        for rules, (probability, final, _spins, _states) in (("simulator", sim), ("live", live)):
            assert row[rules]["percentage"] == pytest.approx(100 * probability, abs=1e-7)
            assert row[rules]["net"] == pytest.approx(final - 1000, abs=1e-9)
        live_line = f"{'':<19}live session, table limit 500: exact odds {100 * live[0]:.2f} %, "
        sim_line = f"{'':<19}simulator's rules: expected final balance {sim[1]:.2f} "
        assert sum(line.startswith((live_line, sim_line)) for line in lines) == 2, unit
        assert any(
            line.startswith(f"  base unit {unit!s:<6} ")
            and f"(exact {100 * sim[0]:.2f} %, " in line
            for line in lines
        )
    assert (
        "  best base unit by exact odds: 2 (76.46 %) under the simulator's rules, 0.5 (68.62 %) "
        "in a live session at table limit 500"
    ) in lines
    picked = re.search(r"^search: best base unit (\S+) with", "\n".join(lines), re.M)[1]
    if picked == "2":  # 76.46 against the next best 73.56 %, 6.6 sampling sd apart
        assert (
            "  the module's pick, base unit 2, is not the live best: at table limit 500 a live "
            "session with base unit 2 reaches the goal with 46.40 %, one with base unit 0.5 with "
            "68.62 %"
        ) in lines
    live_best = rows[units.index(0.5)]["live"]["percentage"]
    assert live_best == pytest.approx(
        100 * float(odds.chain(0.5, 1000, 100, 500, exact=True)[0]), abs=1e-7
    )  # no rounding of the live rules changes 0.5's chain: the simulator's exact Fraction
    assert data["pick"] == units.index(float(picked) if "." in picked else int(picked))
    # One point per candidate and rule set in each panel; a ring at each rule set's best.
    for rules in ("simulator", "live"):
        assert len(svg.findall(f"svg:g/svg:circle[@class='{rules}']", ns)) == 2 * len(units)
    rings = svg.findall("svg:g/svg:circle", ns)
    best = [c.get("class") for c in rings if c.get("class", "").startswith("best")]
    assert sorted(best) == ["best live", "best simulator"]


@pytest.mark.parametrize(
    "candidates, verdict",
    [
        # 76.46 against 68.62 % under the simulator's rules; live 46.40 against 68.62 %
        (
            ["0.5", "2"],
            (
                "the module's pick, base unit 2, is not the live best: at table limit 500 a live "
                "session with base unit 2 reaches the goal with 46.40 %, one with base unit 0.5 "
                "with 68.62 %"
            ),
        ),
        # 64.18 against 59.04 %: the table limit never binds for either
        (
            ["10", "25"],
            (
                "the module's pick, base unit 10, is also the live best: 64.18 % in a live session "
                "at table limit 500"
            ),
        ),
        # At a table limit of 90 a live session with base unit 5 plays 3 spins in a row at
        # most (5, 15, 45; 135 is above the limit), where the simulator plays 4: 73.56 %
        (
            ["5", "10", "--table-limit", "90"],
            (
                "the module's pick, base unit 5, is not the live best: at table limit 90 a live "
                "session with base unit 5 reaches the goal with 41.20 %, one with base unit 10 "
                "with 64.18 %"
            ),
        ),
    ],
)
def test_the_search_says_whether_the_modules_pick_is_the_live_best(
    tmp_path, module_dir, candidates, verdict
):
    lines = run_search(tmp_path, module_dir, "--candidates", *candidates)
    assert f"  {verdict}" in lines, "\n".join(lines[-6:])


# Where no bet can be placed: the reason, and a chain that ends before its first spin.
@pytest.mark.parametrize(
    "params, table_limit, reason",
    [
        ((1, 1000, 100, 2), 500, "the loss limit 2 is below 3, three times the first stake"),
        ((1, 1000, 100, 2), None, None),  # the simulator stakes 2 and keeps 998 above 998
        ((1, 1000, 100, 1), None, "the loss limit 1 is below 2, the first stake on both"),
        ((0.5, 1000, 100, 1.4), 500, "the loss limit 1.4 is below 1.5, three times"),
        ((0.5, 1000, 100, 1.5), 500, None),
        ((600, 1000, 100, 1000), 500, "the base unit 600 is above the table limit 500"),
        ((500, 1000, 100, 1000), 500, "the loss limit 1000 is below 1500, three times"),
        ((500, 2000, 100, 1500), 500, None),
        ((1, 1000, 100, 500), 500, None),
    ],
)
def test_the_reason_why_no_bet_can_be_placed(params, table_limit, reason):
    found = odds.first_bet_refused(*params, table_limit)
    figure = odds.expected_result(*params, table_limit=table_limit)
    if reason is None:
        assert found is None and figure.spins > 0
    else:
        assert found.startswith(reason) and found.endswith("no bet can be placed"), found
        assert (figure.probability, figure.spins, figure.net) == (0.0, 0.0, 0.0)


def test_the_estimate_shows_both_rule_sets_and_why_no_live_bet_can_be_placed(tmp_path, module_dir):
    """A loss limit of 2 covers the simulator's first stake of 2 (1 on each dozen) but not the
    three stakes of one position that a live session keeps above the floor."""
    lines = run_search(tmp_path, module_dir, "--max-loss", "2", command="estimate")
    sim = odds.expected_result(1, 1000, 100, 2)
    assert sim.spins > 0
    assert (
        f"  simulator's rules: exact odds {sim.percentage:.2f} %, {odds.describe_expected(sim)}"
        in lines
    )
    assert (
        "  live session, table limit 500: exact odds 0.00 %, expected final balance 1000.00 "
        "(+0.00), 0.0 spins, about 0 min 00 s at the table (the loss limit 2 is below 3, three "
        "times the first stake on one position, which must stay above the floor 998: no bet can "
        "be placed)"
    ) in lines
