"""The virtual table: its books, its betting window on the virtual clock, live sessions of
the built module on it, and the reports it writes."""

import csv
import json
import re
import sys
from datetime import date

import pytest


from host_sim.clock import VirtualClock
from testkit import processes
from testkit.paths import ROOT
from host_sim.table import AccountingError, TableError, VirtualTable
from testkit.sim import load_sim
from testkit.support import LONG_TIMEOUT


@pytest.fixture(scope="module")
def out_dir(tmp_path_factory):
    """Where the tables of this module keep their logs and records."""
    return tmp_path_factory.mktemp("table")


def make_table(out_dir, **kw):
    clock = VirtualClock(start=1_700_000_000)
    kw.setdefault("bankroll", 1000)
    kw.setdefault("seed", 7)
    lines = []
    table = VirtualTable(clock, out_dir, echo=lines.append, **kw)
    table.lines = lines
    return table


def session_actions(table, amount, balance, kind="dozen", on=(1, 3)):
    """Announces one spin's stake as the live session does and returns the
    clicks it would make, as (operation, arguments), not yet carried out."""
    click = "click_on_twelve" if kind == "dozen" else "click_on_column"
    actions = []
    plan = table.optimize_bet_placement(2, amount)
    if plan == "Old way":
        for chip, count in table.find_best_combination(round(amount / 2, 2)).items():
            actions.append(("click_at_base_unit", (chip, balance)))
            actions += [(click, (k,)) for _ in range(count) for k in on]
    else:
        for chip, presses in zip(*plan, strict=True):
            if chip:
                actions.append(("click_at_base_unit", (chip, balance)))
                actions += [(click, (k,)) for k in on]
            actions += [("click_at_double", ())] * presses
    return actions


def perform(table, actions):
    for name, args in actions:
        getattr(table, name)(*args)


def play_spin(table, amount, balance, tamper=None):
    """One pass of the live session that bets and settles; returns the winning number."""
    assert table.can_I_bet()
    actions = session_actions(table, amount, balance)
    perform(table, tamper(actions) if tamper else actions)
    table.clock.sleep(1)
    assert table.bet_time_closed()
    assert table.can_I_bet()
    return table.result_check()


# ---- the table's books ------------------------------------------------------------------
@pytest.mark.parametrize("amount", [2, 6, 18, 54, 162, 0.2, 5.4, 1458])
def test_a_correct_spin_settles_with_books_that_agree(out_dir, amount):
    table = make_table(out_dir, dozen_limit=1000, bankroll=2000)
    number = play_spin(table, amount, 2000)
    won = number in range(1, 13) or number in range(25, 37)
    cents = round(amount * 100)
    expected = 200000 - cents + (3 * cents // 2 if won else 0)
    assert table.account == expected
    assert table.mismatches == []
    [entry] = table.history
    assert entry["stake"] == cents and entry["positions"] == ["dozen 1", "dozen 3"]
    assert len(table.lines) == 1 and f"balance {expected / 100:>9.2f}" in table.lines[0]


def test_the_placement_is_sometimes_old_way_sometimes_a_plan_with_doubles(out_dir):
    table = make_table(out_dir)
    answers = [table.optimize_bet_placement(2, 2 * 3**k) for k in range(6)]
    assert "Old way" in answers
    plans = [a for a in answers if a != "Old way"]
    assert plans and all(len(bets) == len(doubles) and any(doubles) for bets, doubles in plans)


@pytest.mark.parametrize("kind, on", [("dozen", (1, 3)), ("column", (2, 3))])
def test_either_placement_puts_exactly_half_the_stake_on_each_position(out_dir, kind, on):
    # Every stake per position from 0.10 to 500.00, the table limit, in steps of the smallest
    # chip: one property over the range, which names every stake that breaks it.
    def placed(each):
        table = make_table(out_dir, bankroll=10**6)
        table.can_I_bet()
        perform(table, session_actions(table, from_cents(2 * each), 10**6, kind=kind, on=on))
        covered = {pos: table.stack(ch) for pos, ch in table.chips.items()}
        return covered, 10**8 - table.account

    expected = {
        each: ({f"{kind} {on[0]}": each, f"{kind} {on[1]}": each}, 2 * each)
        for each in range(10, 50001, 10)
    }
    got = {each: placed(each) for each in expected}
    assert {each: answer for each, answer in got.items() if answer != expected[each]} == {}


def from_cents(cents):
    return cents // 100 if cents % 100 == 0 else cents / 100


def first(actions, name, args=None):
    return next(i for i, (n, a) in enumerate(actions) if n == name and (args is None or a == args))


def wrong_dozen(actions):
    i = first(actions, "click_on_twelve", (3,))
    return actions[:i] + [("click_on_twelve", (2,))] + actions[i + 1 :]


def without(name):
    def tamper(actions):
        i = first(actions, name)
        return actions[:i] + actions[i + 1 :]

    return tamper


def click_twice(actions):
    i = first(actions, "click_on_twelve")
    return actions[: i + 1] + actions[i:]


def wrong_chip(actions):
    i = first(actions, "click_at_base_unit")
    chip, balance = actions[i][1]
    return (
        actions[:i] + [("click_at_base_unit", (1 if chip != 1 else 2, balance))] + actions[i + 1 :]
    )


@pytest.mark.parametrize(
    "amount, tamper, message",
    [
        (6, wrong_dozen, r"3 position\(s\) covered, 2 expected; .*dozen 2 carries 2\.00"),
        (6, without("click_on_twelve"), r"dozen 1 carries 1\.00, half the debited stake is 3\.00"),
        (54, click_twice, r"dozen 1 carries 52\.00, half the debited stake is 27\.00"),
        (
            6,
            lambda a: a + [("click_at_double", ())],
            r"carries 6\.00, half the debited stake is 3\.00",
        ),
        (18, without("click_at_double"), r"carries 7\.00, half the debited stake is 9\.00"),
        (18, wrong_chip, r"half the debited stake is 9\.00"),
        (6, lambda a: [], r"a stake of 6\.00 was announced but nothing was placed"),
    ],
    ids=[
        "wrong dozen",
        "click left out",
        "click twice",
        "extra double",
        "double left out",
        "wrong chip",
        "nothing placed",
    ],
)
def test_a_wrong_placement_is_caught_at_settlement(out_dir, amount, tamper, message):
    table = make_table(out_dir)
    with pytest.raises(AccountingError, match=message):
        play_spin(table, amount, 1000, tamper)
    assert len(table.mismatches) == 1 and table.mismatches[0].startswith("round 0 ")
    assert table.round == 1  # the round was settled and cleared before the error was raised


def test_chips_without_an_announced_stake_are_caught(out_dir):
    table = make_table(out_dir)
    table.can_I_bet()
    perform(
        table,
        [("click_at_base_unit", (1, 1000)), ("click_on_twelve", (1,)), ("click_on_twelve", (3,))],
    )
    table.bet_time_closed()
    with pytest.raises(AccountingError, match="no stake was announced"):
        table.can_I_bet()


def test_the_session_balance_must_match_the_table_account(out_dir):
    table = make_table(out_dir)
    play_spin(table, 2, 1000)
    with pytest.raises(AccountingError, match="balance 1000 differs from the table's account"):
        play_spin(table, 2, 1000)  # the session forgot the first spin's debit and payout


def test_the_final_record_must_match_the_table_account(tmp_path):
    table = make_table(tmp_path)
    number = play_spin(table, 2, 1000)
    right = 1001.0 if number in range(1, 13) or number in range(25, 37) else 998
    record = ["01/01/2025", "Demo Casino", "Sorvane", 1, 1000, 100, right + 1, "Won", "00:01:10"]
    with pytest.raises(AccountingError, match="final balance"):
        table.save_data(record)
    assert not (tmp_path / "records.csv").exists()
    table.save_data(record[:6] + [right] + record[7:])
    assert (tmp_path / "records.csv").read_text().splitlines()[1].split(",")[6] == str(right)


@pytest.mark.parametrize(
    "operation, args, message",
    [
        ("click_on_twelve", (1,), "no chip selected"),
        ("click_at_base_unit", (0.3, 1000), "no chip of value 0.3"),
        ("click_on_column", (4,), "no column 4"),
    ],
)
def test_clicks_the_table_does_not_allow(out_dir, operation, args, message):
    table = make_table(out_dir)
    table.can_I_bet()
    with pytest.raises(TableError, match=message):
        getattr(table, operation)(*args)


def test_a_chip_after_betting_closed_is_refused(out_dir):
    table = make_table(out_dir)
    table.can_I_bet()
    table.click_at_base_unit(1, 1000)
    table.bet_time_closed()
    with pytest.raises(TableError, match="after betting closed"):
        table.click_on_twelve(1)


# ---- the betting window on the virtual clock ----------------------------------------------
def test_the_betting_window_cycle(out_dir):
    table = make_table(out_dir, light_seconds=3)
    clock = table.clock
    polls = 0
    while table.is_light():  # the session polls without pause: each read costs time
        polls += 1
    assert 3 <= clock.elapsed() < 3.2 and polls == table.light_polls - 1
    clock.advance(8)  # 11 s into the first window: 4 s left, too few to bet
    assert table.can_I_bet() and clock.time() == table.open_at(1) and table.round == 1
    assert table.last_number is not None and table.lines == []  # an empty round prints nothing
    assert table.bet_time_closed() and clock.time() == table.close_at(1)
    assert table.can_I_bet() and clock.time() == table.open_at(2)
    assert table.bet_time_closed() and table.bet_time_closed()  # closed already: one screen read
    assert clock.time() == pytest.approx(table.close_at(2) + 0.1)


def test_the_clock_only_moves_when_told():
    # Two days after the epoch: Windows converts no local time within a day of it (OSError 22).
    start = 2 * 86400
    clock = VirtualClock(start=start)
    assert clock.time() == start == clock.time()
    clock.sleep(0.01)
    clock.sleep(7)
    clock.advance(1)
    clock.advance_to(start - 50)  # never backwards
    assert clock.time() == pytest.approx(start + 8.01) and clock.slept == pytest.approx(7.01)
    assert clock.datetime.now().timestamp() == clock.time()
    clock.advance(86400)
    assert (
        clock.datetime.now().date()
        == clock.datetime.today().date()
        == date.fromtimestamp(clock.time())
    )
    with pytest.raises(ValueError, match=r"^sleep length must be non-negative$"):
        clock.sleep(-1)


# ---- live sessions of the built module on the virtual table ----------------------------------
@pytest.fixture
def session(monkeypatch, tmp_path):
    """The built Sorvane with the simulated host and the virtual clock in place."""
    import Sorvane

    rotamat, live_graph = load_sim("Rotamat"), load_sim("Live_Graph")
    clock = VirtualClock(start=1_700_000_000)
    lines = []
    table = VirtualTable(
        clock, tmp_path, bankroll=1000, seed=3, light_seconds=10, echo=lines.append
    )
    rotamat.open_table(table)
    live_graph.configure(tmp_path)
    for name, value in (("Rotamat", rotamat), ("Live_Graph", live_graph), ("time", clock)):
        monkeypatch.setattr(Sorvane, name, value)

    def play(**kw):
        args = dict(
            casino=table.casino,
            table=table.table,
            currency="USD",
            base_unit=1,
            initial_balance=1000,
            goal=100,
            max_loss=500,
            number=["Sorvane Dozens", 1, 3],
            to_addr="player@example.invalid",
            version="v1",
            liveStats=True,
        )
        args.update(kw)
        return Sorvane.Sorvane_Strategy(**args)

    return type(
        "Session",
        (),
        dict(
            rotamat=rotamat,
            live_graph=live_graph,
            table=table,
            clock=clock,
            lines=lines,
            out=tmp_path,
            play=staticmethod(play),
        ),
    )


@pytest.mark.parametrize(
    "number, base_unit",
    [
        (["Sorvane Dozens", 1, 3], 1),
        (["Sorvane Columns", 2, 3], 0.5),
        (["Sorvane Dozens", 3, 2], 2),
    ],
)
def test_a_live_session_keeps_every_book_in_step(session, number, base_unit):
    assert session.play(number=number, base_unit=base_unit) is None
    table = session.table
    assert table.mismatches == []
    spins, balances = [
        json.loads(line) for line in (session.out / "series.txt").read_text().splitlines()
    ]
    progress = [line for line in session.lines if line.startswith("spin ")]
    assert (
        spins == list(range(len(spins)))
        and len(spins) == len(table.history) + 1 == len(progress) + 1
    )
    assert balances[0] == 1000
    assert [round(b * 100) for b in balances[1:]] == [e["balance"] for e in table.history]
    kind = "dozen" if number[0] == "Sorvane Dozens" else "column"
    assert all(e["positions"] == sorted(f"{kind} {k}" for k in number[1:]) for e in table.history)
    [record] = list(csv.reader((session.out / "records.csv").open()))[1:]
    assert float(record[6]) == balances[-1] and record[3] == str(base_unit)
    assert (record[7] == "Won") == (balances[-1] >= 1100)
    # Hours of table time, paced by the session's own pauses: 7 s of speech, 1 s per pass.
    assert session.clock.elapsed() >= len(table.history) * table.cycle
    assert session.clock.slept >= 7 + len(table.history)
    assert table.spoken == 2 and table.muted
    [chart] = session.live_graph.charts
    assert chart.points == list(zip(spins, balances, strict=True)) and chart.path.exists()


def test_a_wrong_click_in_a_live_session_is_caught(session, monkeypatch):
    clicks = []
    real = session.rotamat.click_on_twelve

    def misplaced(casino, table, k):
        clicks.append(k)
        real(casino, table, 2 if len(clicks) == 7 else k)  # the seventh chip lands on dozen 2

    monkeypatch.setattr(session.rotamat, "click_on_twelve", misplaced)
    with pytest.raises(AccountingError, match="dozen 2 carries"):
        session.play()
    assert len(session.table.mismatches) == 1
    assert not (session.out / "records.csv").exists() and not (session.out / "outbox").exists()


# ---- the reports ---------------------------------------------------------------------------
REPORT = ("casino", "table", "to@example.invalid", "Win", "EUR", 1, 1000, 1010, 10, "0 s")


def send_report(table):
    table.send_email(*REPORT, "Sorvane", "host@example.invalid")


class Interrupted(BaseException):
    """What a Ctrl-C raises: no Exception, so that nothing catches it on its way."""


@pytest.mark.parametrize("at", ["building", "writing", "naming"])
def test_a_report_is_written_whole_or_not_at_all(tmp_path, monkeypatch, at):
    table = make_table(tmp_path)
    send_report(table)  # one whole report before
    [first] = (tmp_path / "outbox").glob("*.eml")
    whole = first.read_bytes()
    assert whole.endswith(b"\n") and b"Result:          Win" in whole

    def interrupt(*args, **kwargs):
        raise Interrupted

    if at == "building":
        import email.message

        monkeypatch.setattr(email.message.EmailMessage, "__bytes__", interrupt)
    elif at == "writing":
        import host_sim.table

        class HalfWritten:
            """A file that takes half of what is written, then is interrupted."""

            def __init__(self, *args, **kwargs):
                self.file = open(*args, **kwargs)

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                self.file.close()

            def write(self, data):
                self.file.write(data[: len(data) // 2])
                raise Interrupted

        monkeypatch.setattr(host_sim.table, "open", HalfWritten, raising=False)
    else:
        import host_sim.table

        monkeypatch.setattr(host_sim.table, "claim", interrupt)
    with pytest.raises(Interrupted):
        send_report(table)
    monkeypatch.undo()
    # Only the whole report of before, and nothing half written beside it.
    assert sorted(p.name for p in (tmp_path / "outbox").iterdir()) == [first.name]
    assert first.read_bytes() == whole
    send_report(table)  # and the next one is numbered on
    assert sorted(p.name[:4] for p in (tmp_path / "outbox").glob("*.eml")) == ["0001", "0002"]


# The command in a fresh interpreter (this one's Percentages may be a scripted fake), where
# each exact figure takes 1000 s on the command's clock.
SLOW_FIGURES = """
import sys, time
from host_sim import cli, odds
offset = 0.0
clock = time.perf_counter
time.perf_counter = lambda: clock() + offset
exact_odds = odds.exact_odds

def slow(*args, **kwargs):
    global offset
    offset += 1000.0
    return exact_odds(*args, **kwargs)

odds.exact_odds = slow
sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.mark.parametrize(
    "command, figures",
    [(["estimate"], 1), (["search", "--candidates", "1", "2", "5000"], 3)],
)
def test_the_time_a_command_reports_is_its_own(tmp_path, module_dir, command, figures):
    # The printed time holds every exact figure, not only the module's call.
    done = processes.run(
        [sys.executable, "-c", SLOW_FIGURES, "--out", str(tmp_path), *command]
        + ["--modules", str(module_dir)],
        cwd=ROOT,
    )
    assert done.returncode == 0, done.stderr
    [line] = [x for x in done.stdout.splitlines() if x.startswith(f"{command[0]}: ")]
    took = float(re.search(r"; ([\d.]+) s\)$", line)[1])
    assert figures * 1000 <= took < figures * 1000 + LONG_TIMEOUT
