"""The live session's exact expected result for a base unit finer than a cent, against a
brute-force walk of every wheel sequence through the built session.

The virtual table keeps whole cents and cannot split such stakes, so the walk plays on the
scripted fake table: the session's stakes are rounded to cents (2 x 0.123 = 0.246 -> 0.25),
and the figure must follow that rounding, not the simulator's.
"""

from fractions import Fraction

import pytest

import Sorvane
from host_sim import odds
from testkit.fakes import fakeclock
from testkit.support import FixedDate, fake_table

WIN, LOSS = 5, 20  # first dozen; second dozen, lost on dozens 1 and 3


class MoreSpins(Exception):
    """The walked session wants a spin past the end of its scripted path."""


def played(host, monkeypatch, params, table_limit, path):
    """One session on the fake table, the wheel giving `path` (True: a win); its record."""
    host.reset()
    pockets = iter(path)

    def result_check(casino, table, n):
        try:
            return WIN if next(pockets) else LOSS
        except StopIteration:
            raise MoreSpins from None

    fake_table(
        host,
        max_bets=lambda casino, table: [0, 0, 0, 0, 0, table_limit],
        result_check=result_check,
    )
    monkeypatch.setattr(Sorvane, "time", fakeclock.FakeTime())
    monkeypatch.setattr(Sorvane, "datetime", FixedDate)
    u, initial, goal, max_loss = params
    Sorvane.Sorvane_Strategy(
        "Casino_x", "T1", "USD", u, initial, goal, max_loss, ["Sorvane Dozens", 1, 3], "p@x", "v", 0
    )
    [(record,)] = [args for name, args, _ in host.calls if name == "save_data"]
    assert host.count("result_check") == len(path)
    return record


@pytest.mark.parametrize(
    "params, table_limit",
    [
        ((0.123, 10, 0.5, 2.6), 500),
        ((0.123, 5, 0.3, 1.5), 500),
        ((0.123, 10, 0.5, 2.6), 1.2),  # the table limit stops the fourth loss in a row
        ((0.123, 10, 0.5, 5), 0.123 * 9),  # a stake on one position equal to the limit: played
        ((0.0125, 1, 0.05, 0.3), 500),  # stakes of a cent and a half: 0.03, 0.08, 0.22
    ],
    ids=str,
)
def test_a_live_sessions_expected_result_with_a_base_unit_below_a_cent(
    host, monkeypatch, params, table_limit
):
    won = final = spins = Fraction(0)
    pending, leaves = [()], 0
    while pending:
        path = pending.pop()
        try:
            record = played(host, monkeypatch, params, table_limit, path)
        except MoreSpins:
            pending += [path + (True,), path + (False,)]
            continue
        leaves += 1
        assert leaves <= 2000, "the walk is too large for a brute-force check"
        weight = odds.WIN ** sum(path) * odds.LOSS ** (len(path) - sum(path))
        won += weight * (record[7] == "Won")
        final += weight * Fraction(str(record[6]))
        spins += weight * len(path)
    figure = odds.expected_result(*params, table_limit=table_limit)
    assert (figure.probability, figure.final_balance, figure.spins) == (
        pytest.approx(float(won), abs=1e-12),
        pytest.approx(float(final), rel=1e-12),
        pytest.approx(float(spins), rel=1e-12, abs=1e-12),
    )
