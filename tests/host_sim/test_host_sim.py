"""The simulated host: the virtual table's books, its clock, the chart, the command."""

import contextlib
import csv
import email
import email.policy
import importlib.util
import io
import json
import os
import re
import signal
import shlex
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from datetime import date
from pathlib import Path

import pytest

from testkit.paths import ROOT

from host_sim import cli
from host_sim.clock import VirtualClock
from host_sim.progress import Progress, progress_text
from host_sim.table import AccountingError, TableError, VirtualTable
from testkit.support import LONG_TIMEOUT

SIM_MODULES = ROOT / "host_sim" / "modules"


def load_sim(name):
    """A module of host_sim/modules under a private name: in this process the
    names Rotamat and Live_Graph belong to the scripted fakes."""
    spec = importlib.util.spec_from_file_location(f"sim_{name}", SIM_MODULES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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


# ---- the command -------------------------------------------------------------------------
def run_cli(argv, capsys):
    try:
        code = cli.main(argv)
    except SystemExit as e:
        code = e.code
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize(
    "argv, code, message",
    [
        (["play", "--on", "1", "1"], 2, "--on needs two different dozens or columns"),
        (["play", "--on", "1", "4"], 2, "not 1, 2 or 3: '4'"),
        (["play", "--bet", "evens"], 2, "invalid choice: 'evens'"),
        (["play", "--base-unit", "0"], 2, "--base-unit must be greater than 0"),
        (["play", "--base-unit", "0.15"], 2, "multiple of 0.10"),
        (["play", "--table-limit", "0"], 2, "--table-limit must be greater than 0"),
        (["estimate", "--goal", "ten"], 2, "not a number: 'ten'"),
        (["estimate", "--bankroll", "nan"], 2, "not a finite number"),
        (["estimate", "--out"], 2, "argument --out: expected one argument"),
        (
            ["search", "--max-loss", "2000"],
            2,
            "--max-loss must be greater than 0 and at most the bankroll",
        ),
        (["search", "--candidates", "0"], 2, "argument --candidates: must be greater than 0: '0'"),
        (
            ["search", "--candidates", "1", "-2"],
            2,
            "argument --candidates: must be greater than 0: '-2'",
        ),
        (["search", "--candidates", "inf"], 2, "argument --candidates: not a finite number: 'inf'"),
        (["search", "--candidates"], 2, "argument --candidates: expected at least one argument"),
        (["roulette"], 2, "invalid choice: 'roulette'"),
        (["serve", "--speed", "0"], 2, "argument --speed: must be greater than 0: '0'"),
        (["serve", "--speed", "fast"], 2, "argument --speed: not a number or 'max': 'fast'"),
        (["serve", "--port", "70000"], 2, "argument --port: must be 0 to 65535: '70000'"),
        (["serve", "--port", "99999"], 2, "argument --port: must be 0 to 65535: '99999'"),
        (["serve", "--port", "-1"], 2, "argument --port: must be 0 to 65535: '-1'"),
        (["serve", "--bankroll", "0"], 2, "argument --bankroll: must be greater than 0: '0'"),
        (["serve", "--bankroll", "-5"], 2, "argument --bankroll: must be greater than 0: '-5'"),
        (["serve", "--table-limit", "0"], 2, "--table-limit must be greater than 0"),
        (["serve", "--light-seconds", "-1"], 2, "--light-seconds must not be negative"),
        (
            ["--modules", "/nonexistent/modules", "estimate"],
            1,
            f"no built Sorvane module in {Path('/nonexistent/modules').resolve()}",
        ),
        (
            ["estimate", "--modules", "/nonexistent/modules"],
            1,
            f"no built Sorvane module in {Path('/nonexistent/modules').resolve()}",
        ),
    ],
)
def test_bad_arguments_get_a_clear_message_and_a_nonzero_exit(
    capsys, tmp_path, argv, code, message
):
    got, _out, err = run_cli(["--out", str(tmp_path)] + argv, capsys)
    assert got == code and message in err and "Traceback" not in err
    if code == 2:  # with the usage of the subcommand that was given, else of the command
        command = argv[0] if argv[0] in ("play", "estimate", "search", "serve") else None
        usage = (
            f"usage: python -m host_sim {command} " if command else "usage: python -m host_sim [-h]"
        )
        assert err.startswith(usage) and err.count("usage:") == 1, err


@pytest.mark.parametrize(
    "argv, written, not_written",
    [
        (["--modules", "{modules}", "--out", "{a}", "install-form"], "a", "b"),
        (["install-form", "--modules", "{modules}", "--out", "{a}"], "a", "b"),
        (
            [
                "--modules",
                "/nonexistent",
                "--out",
                "{b}",
                "install-form",
                "--modules",
                "{modules}",
                "--out",
                "{a}",
            ],
            "a",
            "b",
        ),
        (
            [
                "--out",
                "{b}",
                "--modules",
                "{modules}",
                "install-form",
                "--frontend",
                str(cli.FRONTEND),
                "--out",
                "{a}",
            ],
            "a",
            "b",
        ),
    ],
)
def test_the_common_options_go_before_or_after_the_subcommand(
    capsys, tmp_path, module_dir, argv, written, not_written
):
    given = [a.format(modules=module_dir, a=tmp_path / "a", b=tmp_path / "b") for a in argv]
    got, _out, err = run_cli(given, capsys)
    assert got == 0, err
    assert (tmp_path / written / "install-form" / "index.html").is_file()
    assert not (tmp_path / not_written).exists()


@pytest.mark.parametrize(
    "command, files",
    [
        (["estimate"], ["Sorvane.cpython-399-x86_64-linux-gnu.so"]),
        (["install-form"], ["Add_strategy_Sorvane.cp399-win_amd64.pyd"]),
        (
            ["estimate"],
            ["Sorvane.cpython-399-x86_64-linux-gnu.so", "Sorvane.cpython-398-x86_64-linux-gnu.so"],
        ),
    ],
)
def test_modules_built_for_another_interpreter_name_it_and_the_command_that_runs_them(
    capsys, tmp_path, command, files
):
    for name in files:
        (tmp_path / name).write_bytes(b"")
    got, _out, err = run_cli(
        ["--out", str(tmp_path / "out"), *command, "--modules", str(tmp_path)], capsys
    )
    minors = sorted(re.search(r"(?:cpython-|cp)3(\d+)", name)[1] for name in files)
    versions = [f"Python 3.{minor}" for minor in minors]
    assert got == 1 and "Traceback" not in err and len(err.splitlines()) == 1, err
    assert f"are built for {' or '.join(versions)} " in err
    assert f"this is Python {sys.version.split()[0]} ({sys.executable})" in err
    # A command line for a shell: a Windows path (backslashes) comes quoted.
    again = [
        "bash",
        "scripts/demo.sh",
        "--out",
        str(tmp_path / "out"),
        command[0],
        "--modules",
        str(tmp_path),
    ]
    assert f"run {shlex.join(again)}, " in err


def other_pythons():
    """Interpreters of pyenv other than this one's minor version, for a run under the wrong one."""
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    found = {}
    for minor in ("3.9", "3.11"):
        pythons = sorted(root.glob(f"{minor}.*/bin/python{minor}"))
        if pythons and f"{sys.version_info.major}.{sys.version_info.minor}" != minor:
            found[minor] = pythons[-1]
    return found


@pytest.mark.skipif(sys.platform == "win32", reason="pyenv's interpreters are POSIX programs")
@pytest.mark.parametrize("minor", ["3.9", "3.11"])
def test_a_run_under_another_interpreter_says_which_one_it_needs(tmp_path, module_dir, minor):
    python = other_pythons().get(minor)
    if python is None:
        pytest.skip(f"no pyenv Python {minor} here")
    env = dict(os.environ, SORVANE_MODULE_DIR=str(module_dir))
    env.pop("PYTHONPATH", None)
    run = subprocess.run(
        [str(python), "-m", "host_sim", "--out", str(tmp_path), "estimate", "--goal", "50"],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=LONG_TIMEOUT,
    )
    assert (
        run.returncode == 1 and "Traceback" not in run.stderr and len(run.stderr.splitlines()) == 1
    )
    assert "Python 3.12" in run.stderr and f"this is Python {minor}." in run.stderr
    assert f"run bash scripts/demo.sh --out {tmp_path} estimate --goal 50" in run.stderr


def test_install_form_without_a_front_end_says_so(capsys, tmp_path, module_dir):
    got, _out, err = run_cli(
        [
            "--modules",
            str(module_dir),
            "--out",
            str(tmp_path),
            "install-form",
            "--frontend",
            str(tmp_path / "none"),
        ],
        capsys,
    )
    assert got == 1 and "no sample front end" in err and "missing index.html, scripts.js" in err


def test_the_default_run_writes_outputs_that_agree(tmp_path, module_dir):
    frontend = {p.name: p.read_bytes() for p in (ROOT / "host_sim" / "frontend").iterdir()}
    env = dict(os.environ, SORVANE_MODULE_DIR=str(module_dir))
    run = subprocess.run(
        [sys.executable, "-m", "host_sim", "--out", str(tmp_path)],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stderr
    summary = json.loads((tmp_path / "summary.json").read_text())
    play = summary["play"]

    # The saved series: x values 0, 1, 2, ... and the balances, ending at the outcome's balance.
    spins, balances = [
        json.loads(line) for line in Path(play["files"]["series"]).read_text().splitlines()
    ]
    assert spins == list(range(len(spins))) and len(spins) == play["spins"] + 1 > 100
    assert balances[0] == play["bankroll"] and balances[-1] == play["balance"]

    # The summary record.
    header, record = list(csv.reader(Path(play["files"]["records"]).open()))
    assert header[6:8] == ["balance", "result"]
    assert re.fullmatch(r"\d\d/\d\d/\d{4}", record[0])
    assert record[1:] == [
        "Demo Casino",
        "Sorvane",
        str(play["base_unit"]),
        str(play["bankroll"]),
        str(play["goal"]),
        str(play["balance"]),
        play["result"],
        play["total_time"],
    ]

    # The report, never sent: an .eml in the outbox.
    [eml] = (tmp_path / "play" / "outbox").glob("*.eml")
    assert str(eml) == play["files"]["report"]
    msg = email.message_from_bytes(eml.read_bytes(), policy=email.policy.default)
    assert msg["Subject"] == f"Sorvane session report: {play['result']}"
    assert msg["To"] == "player@example.invalid" and msg["From"]
    body = msg.get_content()
    assert re.search(rf"Final balance: +{re.escape(str(play['balance']))}\n", body)
    assert re.search(rf"Duration: +{play['total_time']}\n", body)
    # both dated on the virtual clock
    assert msg["Date"].datetime.strftime("%d/%m/%Y") == record[0]

    # The chart: one vertex per point, the same points as the saved series.
    svg = ET.parse(play["files"]["chart"]).getroot()
    ns = {"svg": "http://www.w3.org/2000/svg"}
    data = json.loads(svg.find("svg:metadata", ns).text)
    assert data["points"] == [list(p) for p in zip(spins, balances, strict=True)]
    assert len(svg.find("svg:polyline", ns).get("points").split()) == len(spins)
    # One stake bar per settled spin (the session's last update names a stake it never placed).
    assert len(svg.findall("svg:rect[@class='stake']", ns)) == play["spins"] == len(spins) - 1

    # The printed lines: one progress line per spin, ending at the final balance, and the outcome.
    lines = run.stdout.splitlines()
    progress = [line for line in lines if line.startswith("spin ")]
    assert len(progress) == play["spins"]
    assert progress[-1].endswith(f"balance {play['balance']:>9.2f}")
    assert f"outcome: {play['result']}, balance {play['balance']} " in run.stdout
    assert f"of table time: {play['reason']} (" in run.stdout
    assert re.search(rf"\nWhy: +{re.escape(play['reason'])}\n", body)
    assert (
        re.search(r"\nLoss limit: +500\nTable limit: +500\n", body)
        and "\nBet:             Sorvane Dozens 1 and 3\n" in body
    )
    assert (
        lines.count(
            "[speech] The table is not ready for betting yet: "
            "waiting for the light condition to clear."
        )
        == 2
    )

    # The estimate and the search, each estimate beside its exact value and sampling sd.
    estimate, search = summary["estimate"], summary["search"]
    assert 0 <= estimate["percentage"] <= 100
    assert estimate["method"] == "closed form" and estimate["exact"] == pytest.approx(
        58.4572, abs=1e-4
    )
    assert abs(estimate["distance_sd"]) <= 4.5
    assert (
        f"estimate: {estimate['percentage']:.2f} % (exact 58.46 %, sampling sd 0.49 pt) "
        "of 10000 simulated sessions reach the goal"
    ) in run.stdout
    assert (
        "  expected final balance 976.64 (-23.36), 119.0 spins, about 1 h 09 min at the table "
        "(exact, per simulated session)"
    ) in lines
    assert estimate["expected"]["net"] == pytest.approx(-23.3622, abs=1e-4)
    assert search["base_unit"] in search["candidates"]
    rows = search["rows"]
    assert [r["label"] for r in rows] == search["candidates"] and sum(
        r["picked"] for r in rows
    ) == 1
    [picked] = [r for r in rows if r["picked"]]
    assert (picked["label"], picked["estimate"]) == (search["base_unit"], search["percentage"])
    assert picked["estimate"] == max(r["estimate"] for r in rows)
    exact_best = max(rows, key=lambda r: r["exact"])
    assert (
        search["exact_best"] == (exact_best is picked)
        and search["best_exact"] == exact_best["label"]
    )
    for row in rows:
        line = (
            f"  base unit {row['label']!s:<6} {row['estimate']:.2f} % (exact {row['exact']:.2f} %, "
            f"sampling sd {row['sd']:.2f} pt), "
        )
        [found] = [x for x in lines if x.startswith(line)]
        distance = float(
            re.match(r"([+-]\d+\.\d\d) sd from the exact value; ", found[len(line) :])[1]
        )
        assert distance == pytest.approx(row["distance_sd"], abs=0.0051)
    verdict = "is the exact best" if search["exact_best"] else "is not the exact best"
    assert f"  the pick, base unit {search['base_unit']}, {verdict}" in run.stdout
    chart = ET.parse(search["chart"]).getroot()
    assert json.loads(chart.find("svg:metadata", ns).text)["rows"] == rows
    assert len(chart.findall("svg:rect[@class='estimate']", ns)) == len(rows)
    assert len(chart.findall("svg:rect[@class='band']", ns)) == len(rows)
    assert len(chart.findall("svg:line[@class='exact']", ns)) == len(rows)

    # The installed form: both files changed in the copy, the sample left as it was.
    form = summary["install-form"]
    assert sorted(form["changed"]) == ["index.html", "scripts.js"] and form["printed"] == []
    patched = tmp_path / "install-form"
    assert form["base_path"] == str(patched)
    assert 'id="sorvane_container"' in (patched / "index.html").read_text()
    assert "function toggleSorvaneOptions()" in (patched / "scripts.js").read_text()
    assert {p.name: p.read_bytes() for p in (ROOT / "host_sim" / "frontend").iterdir()} == frontend

    # Every path the summary names exists.
    written = lines[lines.index(f"written to {tmp_path.resolve()}:") + 1 :]
    assert len(written) == 9 and all(Path(line.split()[-1]).exists() for line in written)


# ---- the progress of long runs -----------------------------------------------------------
class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    "call, args",
    [
        ("Sorvane_Percentage", (1, 100, 10, 50)),  # the fast path
        ("Sorvane_Percentage", (0.1, 100, 10, 50)),  # rounded stakes
        ("Sorvane_Percentage", (1, 100, 10**20, 50)),  # the generic path: amounts beyond 2**53
        ("Sorvane_Optimal_Base_Unit", ("c", "t", "EUR", 100, 10, 50)),  # several estimates
    ],
)
def test_the_engine_counts_every_spin_and_session_of_a_long_call(monkeypatch, call, args):
    import Rotamat
    import Sorvane

    wheel = load_sim("Percentages")
    monkeypatch.setattr(Sorvane, "Percentages", wheel)
    monkeypatch.setattr(Rotamat, "get_base_units", lambda *a: [2, 200, 1, 3], raising=False)
    drawn = []
    original = wheel.spin_wheel

    def counted():
        drawn.append(1)
        return original()

    monkeypatch.setattr(wheel, "spin_wheel", counted)
    wheel.seed(7)
    before = Sorvane._progress()
    with contextlib.redirect_stdout(io.StringIO()):
        getattr(Sorvane, call)(*args)
    spins, sessions = (after - was for after, was in zip(Sorvane._progress(), before, strict=True))
    estimates = 3 if call == "Sorvane_Optimal_Base_Unit" else 1  # 200 is not eligible
    assert (spins, sessions) == (len(drawn), 10000 * estimates) and spins > sessions


def test_the_engine_counts_the_spins_of_two_calls_at_once(monkeypatch):
    import Sorvane

    wheel = load_sim("Percentages")
    monkeypatch.setattr(Sorvane, "Percentages", wheel)
    drawn = []
    original = wheel.spin_wheel

    def counted():
        drawn.append(1)
        return original()

    monkeypatch.setattr(wheel, "spin_wheel", counted)
    wheel.seed(7)
    # Each call lets the other run at its pauses, in the middle of its sessions.
    calls = [
        threading.Thread(target=Sorvane.Sorvane_Percentage, args=(0.1, 100, 10, 50))
        for _ in range(2)
    ]
    before = Sorvane._progress()
    with contextlib.redirect_stdout(io.StringIO()):
        for call in calls:
            call.start()
        for call in calls:
            call.join(LONG_TIMEOUT)
    spins, sessions = (after - was for after, was in zip(Sorvane._progress(), before, strict=True))
    assert (spins, sessions) == (len(drawn), 20000)


class Count:
    """A stand-in for the engine's count: (spins, sessions) that a test moves on."""

    def __init__(self, spins=0, sessions=0):
        self.spins, self.sessions = spins, sessions

    def __call__(self):
        return self.spins, self.sessions


class Ticks:
    """A clock that moves one second at each reading."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        self.now += 1.0
        return self.now


# One second a reading: 1.5 million of 4 billion spins in 1 s leaves 2665 s; at 3 s the
# pace is that of the last two seconds, 398.5 million spins, with 3.6 billion to go: 18 s.
FULL = [
    "search: 1,500,000 spins, 1.5 M spins/s, session 10 of 80,000, about 44 min left",
    "search: 90,000,000 spins, 45.0 M spins/s, session 700 of 80,000, about 1 min 27 s left",
    "search: 400,000,000 spins, 133.3 M spins/s, session 1,500 of 80,000, about 18 s left",
    "search: 400,000,000 spins in 4.0 s (100.0 M spins/s), 1,500 sessions",
]


@pytest.mark.parametrize(
    "width, lines",
    [
        (200, FULL),
        # at most 79 characters: the rate goes first, so that the time left stays in view
        (
            80,
            [
                FULL[0],
                "search: 90,000,000 spins, session 700 of 80,000, about 1 min 27 s left",
                "search: 400,000,000 spins, session 1,500 of 80,000, about 18 s left",
                FULL[3],
            ],
        ),
        # then the session; what still does not fit is cut
        (
            40,
            [
                "search: 1,500,000 spins, about 44 min …",
                "search: 90,000,000 spins, about 1 min …",
                "search: 400,000,000 spins, about 18 s …",
                "search: 400,000,000 spins in 4.0 s (10…",
            ],
        ),
        (1, ["…"] * 4),
    ],
)
def test_the_progress_line_fits_the_terminal_and_is_closed_with_the_final_figures(width, lines):
    stream = Terminal()
    count = Count(1_000_000, 5)  # what earlier calls played: not this call's
    shown = Progress(
        "search", 80000, 4e9, stream, count, interval=3600, clock=Ticks(), width=lambda: width
    )
    with shown:
        for spins, sessions in ((1_500_000, 10), (90_000_000, 700), (400_000_000, 1500)):
            count.spins, count.sessions = 1_000_000 + spins, 5 + sessions
            shown.show()
    frames = stream.getvalue().split("\r")[1:]
    assert frames[-1].endswith("\n")
    frames = [frame.rstrip("\n") for frame in frames]
    assert all(len(frame) <= max(1, width - 1) for frame in frames)  # never the last column
    # each written over the one before: blanks where the one before was longer
    assert [frame.rstrip(" ") for frame in frames] == lines
    for before, frame in zip(frames, frames[1:], strict=False):
        assert len(frame) == max(len(frame.rstrip(" ")), len(before.rstrip(" ")))


def test_the_progress_line_is_written_only_on_a_terminal():
    stream = io.StringIO()
    count = Count()
    with Progress("estimate", 10000, 1e6, stream, count, interval=0.001) as shown:
        count.spins = 10**6
    assert shown.thread is None and stream.getvalue() == ""


@pytest.mark.parametrize(
    "spins, seconds, done, total, total_spins, line",
    [
        (
            0,
            0.0,
            0,
            10000,
            1e6,
            "estimate: 0 spins, 0 spins/s, session 0 of 10,000, time left not known yet",
        ),
        (
            999,
            1.0,
            1,
            4,
            None,  # no exact figure
            "estimate: 999 spins, 999 spins/s, session 1 of 4, time left not known yet",
        ),
        # the time left follows the spins against the expected total, not the sessions
        (
            999,
            1.0,
            1,
            4,
            3996,
            "estimate: 999 spins, 999 spins/s, session 1 of 4, about 3.0 s left",
        ),
        (
            1_500_000,
            2.0,
            9000,
            10000,
            4_500_000,
            "estimate: 1,500,000 spins, 750.0 k spins/s, session 9,000 of 10,000, about 4.0 s left",
        ),
        # to the second below ten minutes, to the minute from there
        (
            1_000_000,
            10.0,
            1000,
            10000,
            10_000_000,
            (
                "estimate: 1,000,000 spins, 100.0 k spins/s, session 1,000 of 10,000, "
                "about 1 min 30 s left"
            ),
        ),
        (
            1_000_000,
            10.0,
            1000,
            10000,
            67_000_000,  # 660 s left
            (
                "estimate: 1,000,000 spins, 100.0 k spins/s, session 1,000 of 10,000, "
                "about 11 min left"
            ),
        ),
        # more spins than expected: the run ends soon
        (
            5_000_000,
            2.0,
            9999,
            10000,
            4_500_000,
            "estimate: 5,000,000 spins, 2.5 M spins/s, session 9,999 of 10,000, finishing",
        ),
        (5, 1.0, 4, 4, 5, "estimate: 5 spins, 5 spins/s, session 4 of 4, finishing"),
    ],
)
def test_the_progress_line(spins, seconds, done, total, total_spins, line):
    assert progress_text("estimate", spins, seconds, done, total, total_spins) == line


def read_all(fd, into):
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the other side closed
            return
        if not chunk:
            return
        into.append(chunk)


@pytest.mark.skipif(
    sys.platform == "win32",
    reason="Windows has no pseudo-terminals and sends no SIGINT to another process",
)
@pytest.mark.parametrize(
    "command", [["estimate", "--base-unit", "1e-9"], ["search", "--candidates", "1e-9"]]
)
@pytest.mark.parametrize("terminal", [True, False])
def test_a_long_run_shows_its_spins_on_a_terminal_and_ctrl_c_ends_it_with_one_line(
    tmp_path, module_dir, command, terminal
):
    # A base unit of 1e-9 makes every session practically endless: the spins grow, the
    # first session goes on, until Ctrl-C.
    env = dict(os.environ, SORVANE_MODULE_DIR=str(module_dir), PYTHONUNBUFFERED="1")
    import pty  # POSIX only

    master, slave = pty.openpty() if terminal else os.pipe()
    if terminal:  # 100 columns: every line fits in 99
        import fcntl
        import struct
        import termios

        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    run = subprocess.Popen(
        [sys.executable, "-m", "host_sim", "--out", str(tmp_path), *command],
        cwd=ROOT,
        env=env,
        stdout=subprocess.PIPE,
        stderr=slave,
    )
    os.close(slave)
    chunks = []
    reader = threading.Thread(target=read_all, args=(master, chunks), daemon=True)
    reader.start()
    try:
        assert run.stdout.readline().startswith(b"Please wait while calculating the ")
        label = command[0]
        if terminal:  # two lines, the second with more spins, each written over the one before
            deadline = time.monotonic() + 60
            while True:
                frames = re.findall(
                    rf"\r({label}: ([\d,]+) spins, [^\r]*? spins/s, session 1 of [^\r]*)",
                    b"".join(chunks).decode(),
                )
                if len(frames) >= 2:
                    break
                assert time.monotonic() < deadline, b"".join(chunks)
                time.sleep(0.05)
            (first, spins_1), (second, spins_2) = frames[:2]
            assert int(spins_2.replace(",", "")) > int(spins_1.replace(",", "")) > 0
            assert len(first) <= 99 and len(second) <= 99, frames
        run.send_signal(signal.SIGINT)
        assert run.wait(60) == cli.INTERRUPTED
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
        run.stdout.close()
    reader.join(10)
    os.close(master)
    err = b"".join(chunks).decode()
    assert "Traceback" not in err
    if terminal:
        # The line closed with its final figures, then the one line of the interruption.
        assert re.search(
            rf"\r{label}: [\d,]+ spins in [\d.]+ s \([^)]*spins/s\), 1 session *\r\n"
            r"python -m host_sim: interrupted \(Ctrl-C\)\r\n$",
            err,
        ), repr(err[-300:])
    else:
        assert err == "python -m host_sim: interrupted (Ctrl-C)\n"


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
    done = subprocess.run(
        [sys.executable, "-c", SLOW_FIGURES, "--out", str(tmp_path), *command]
        + ["--modules", str(module_dir)],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=LONG_TIMEOUT,
    )
    assert done.returncode == 0, done.stderr
    [line] = [x for x in done.stdout.splitlines() if x.startswith(f"{command[0]}: ")]
    took = float(re.search(r"; ([\d.]+) s\)$", line)[1])
    assert figures * 1000 <= took < figures * 1000 + LONG_TIMEOUT
