"""The live session, Sorvane_Strategy, against the scripted fake host on a virtual clock
(the `table` and `clock` fixtures of conftest)."""

import json
import os

import pytest

import Rotamat
import Sorvane
from testkit import signatures
from testkit.paths import built_sender
from testkit.support import Stop, assert_no_leak, runtime_error, script, typed

CASINO, TABLE, CURRENCY, VERSION, TO = "Casino_x", "table-7", "USD", "v2", "player@example.org"
CHART_OPS = {"LiveGraph", "update_graph", "keep_alive", "run"}
PARAMETERS = signatures.SIGNATURES["Sorvane_Strategy"].parameters


def session_arguments(**changes):
    """A session's arguments by name: the defaults of these tests, with `changes`."""
    return signatures.SIGNATURES["Sorvane_Strategy"].by_name(
        **{
            "casino": CASINO,
            "table": TABLE,
            "currency": CURRENCY,
            "goal": 10,
            "to_addr": TO,
            "version": VERSION,
            "liveStats": False,
            **changes,
        }
    )


def play(host, results=(), **arguments):
    """Runs a session by keyword, the wheel answering `results`; checks they were all used."""
    values = session_arguments(**arguments)
    results = list(results)
    host.handlers["result_check"] = script(*results)
    assert Sorvane.Sorvane_Strategy(**values) is None
    assert host.count("result_check") == len(results)


def args_of(host, name):
    return [args for n, args, _ in host.calls if n == name]


def trace(host):
    return [(name, args, kwargs) if kwargs else (name, args) for name, args, kwargs in host.calls]


def assert_trace(host, expected):
    assert trace(host) == expected
    assert typed(trace(host)) == typed(expected)


def positional(**changes):
    """The arguments in order, for a session that ends at its first win and keeps a chart."""
    values = session_arguments(**{"goal": 1, "liveStats": True, **changes})
    return [values[name] for name in PARAMETERS]


# ---- whole passes, call by call ------------------------------------------


@pytest.mark.parametrize(
    "casino, option, click, double_pause",
    [
        (CASINO, "Sorvane Dozens", "click_on_twelve", 0.2),
        ("Stake_us", "Sorvane Columns", "click_on_column", 0.5),
    ],
)
def test_optimized_placement_trace(table, module_dir, casino, option, click, double_pause):
    table.handlers["optimize_bet_placement"] = lambda *args: ([5, 0, 1], [0, 2, 0])
    table.handlers["result_check"] = script(1)
    Sorvane.Sorvane_Strategy(*positional(casino=casino, number=[option, 1, 3]))
    c, t = casino, TABLE
    round_of_clicks = [
        (click, (c, t, 1)),
        ("sleep", (0.01,)),
        (click, (c, t, 3)),
        ("sleep", (0.01,)),
    ]
    double = [("click_at_double", (c, t, 100, VERSION)), ("sleep", (double_pause,))]
    assert_trace(
        table,
        [
            ("max_bets", (c, t)),
            ("is_light", (c, t)),
            ("LiveGraph", ("Live Stats", "Sorvane", "assets/Rotamat_logo.ico", 100)),
            ("update_graph", ("Sorvane", [0], [100], 0)),
            ("keep_alive", ()),
            ("can_I_bet", (c, t)),
            ("update_graph", ("Sorvane", [0], [100], 2)),
            ("keep_alive", ()),
            ("optimize_bet_placement", (c, t, CURRENCY, 2, 2, VERSION)),
            ("optimize_bet_placement", (c, t, CURRENCY, 2, 2, VERSION)),
            ("click_at_base_unit", (c, t, CURRENCY, 5, 100, 100, VERSION)),
            *round_of_clicks,
            *double,
            *double,
            ("click_at_base_unit", (c, t, CURRENCY, 1, 100, 100, VERSION)),
            *round_of_clicks,
            ("sleep", (1,)),
            ("bet_time_closed", (c, t)),
            ("can_I_bet", (c, t)),
            ("result_check", (c, t, 1)),
            # 98 + 3 = 101.0 reaches the goal of 1: the end of the session.
            ("update_graph", ("Sorvane", [0, 1], [100, 101.0], 2)),
            ("keep_alive", ()),
            ("format_time", (int(4 * 0.01 + 2 * double_pause + 1),)),
            ("save_balance", ([0, 1],)),
            ("save_balance", ([100, 101.0],)),
            (
                "save_data",
                (
                    [
                        "07/03/2025",
                        c,
                        "Sorvane",
                        1,
                        100,
                        1,
                        101.0,
                        "Won",
                        f"{int(4 * 0.01 + 2 * double_pause + 1)} s",
                    ],
                ),
            ),
            (
                "send_email",
                (
                    c,
                    t,
                    TO,
                    "Won",
                    CURRENCY,
                    1,
                    100,
                    101.0,
                    1,
                    f"{int(4 * 0.01 + 2 * double_pause + 1)} s",
                    "Sorvane",
                ),
                {"from_addr": built_sender(module_dir)},
            ),
            ("run", ()),
        ],
    )
    # The first point goes on lists of its own; every later one on the session's two
    # lists, which are also the ones saved.
    (first_xs, first_ys), *later = table.chart_lists
    spins, balances = later[0]
    assert all(xs is spins and ys is balances for xs, ys in later)
    assert first_xs is not spins and first_ys is not balances
    saved = [args[0] for name, args, _ in table.calls if name == "save_balance"]
    assert saved[0] is spins and saved[1] is balances


def test_old_way_trace(table):
    table.handlers["find_best_combination"] = lambda *args: {0.5: 1, 0.25: 2}
    table.handlers["can_I_bet"] = script(True, True)
    table.handlers["result_check"] = script(5)
    with pytest.raises(Stop):
        Sorvane.Sorvane_Strategy(*positional(liveStats=False, goal=10))
    c, t = CASINO, TABLE
    round_of_clicks = [
        ("click_on_twelve", (c, t, 1)),
        ("sleep", (0.01,)),
        ("click_on_twelve", (c, t, 3)),
        ("sleep", (0.01,)),
    ]
    assert_trace(
        table,
        [
            ("max_bets", (c, t)),
            ("is_light", (c, t)),
            ("can_I_bet", (c, t)),
            ("optimize_bet_placement", (c, t, CURRENCY, 2, 2, VERSION)),
            ("find_best_combination", (c, t, CURRENCY, 1.0, VERSION)),
            ("click_at_base_unit", (c, t, CURRENCY, 0.5, 100, 100, VERSION)),
            *round_of_clicks,
            ("click_at_base_unit", (c, t, CURRENCY, 0.25, 100, 100, VERSION)),
            *round_of_clicks,
            *round_of_clicks,
            ("sleep", (1,)),
            ("bet_time_closed", (c, t)),
            ("can_I_bet", (c, t)),
            ("result_check", (c, t, 1)),
            ("can_I_bet", (c, t)),  # the next pass; nothing is saved after the error
        ],
    )


@pytest.mark.parametrize(
    "lights, expected",
    [
        (
            [True, True, True, False],
            [
                "is_light",
                "mute",
                "speak_message",
                ("sleep", 7),
                "speak_message",
                "is_light",
                ("sleep", 0.1),
                "is_light",
                ("sleep", 0.1),
                "is_light",
            ],
        ),
        ([False], ["is_light"]),
    ],
)
def test_light_condition_wait(table, lights, expected):
    table.handlers["is_light"] = script(*lights)
    play(table, base_unit=20)  # 100 < 50 + 60: no pass runs
    steps = [(n, a[0]) if n == "sleep" else n for n, a, _ in table.calls]
    assert steps[1 : len(expected) + 1] == expected
    assert steps[len(expected) + 1] == "format_time"
    assert args_of(table, "mute") == [(CASINO, TABLE)] * ("mute" in expected)


# ---- the progression -------------------------------------------------------


@pytest.mark.parametrize(
    "results, points, stakes",
    [
        # 2 on the table, 98, then 98 + 3 = 101.0; nine more wins reach 110.
        ([5] * 10, [100] + [101.0 + k for k in range(9)], [2] * 10),
        # A loss leaves 98 and raises the stake to 6 (92); the win pays 9: 101.0.
        ([20] + [5] * 10, [100, 98] + [101.0 + k for k in range(9)], [2, 6] + [2] * 9),
    ],
)
def test_worked_balances(table, results, points, stakes):
    play(table, results)
    assert args_of(table, "save_balance") == [(list(range(len(points) + 1)),), (points + [110.0],)]
    assert [a[4] for a in args_of(table, "optimize_bet_placement")] == stakes
    assert [a[3] for a in args_of(table, "find_best_combination")] == [s / 2 for s in stakes]


def test_stakes_after_three_losses_are_rounded(table):
    play(table, [0, 0, 0, 5], base_unit=0.1, goal=0.1)
    assert [a[4] for a in args_of(table, "optimize_bet_placement")] == [0.2, 0.6, 1.8, 5.4]
    assert [a[3] for a in args_of(table, "find_best_combination")] == [0.1, 0.3, 0.9, 2.7]
    assert args_of(table, "save_balance")[1] == ([100, 99.8, 99.2, 97.4, 100.1],)


@pytest.mark.parametrize(
    "option, first, second, result, won",
    [
        ("Sorvane Dozens", 1, 3, 5, True),
        ("Sorvane Dozens", 1, 3, 13, False),
        ("Sorvane Dozens", 1, 3, 36, True),
        ("Sorvane Dozens", 1, 3, 0, False),
        ("Sorvane Dozens", 1.0, 2.0, 24, True),
        ("Sorvane Dozens", 2, 2, 14, True),
        ("Sorvane Dozens", 2, 2, 1, False),
        ("Sorvane Dozens", 1, 3, "5", False),
        ("Sorvane Dozens", "1", "3", 5, False),  # a caller's items are taken unchanged
        ("Sorvane Columns", 1, 2, 34, True),
        ("Sorvane Columns", 1, 2, 36, False),
        ("Sorvane Columns", 1, 2, 0, False),
        ("sorvane dozens", 1, 3, 13, True),  # anything but "Sorvane Dozens" bets on columns
        (None, 3, 3, 36, True),
    ],
)
def test_win_test(table, option, first, second, result, won):
    play(table, [result], number=[option, first, second], goal=1, max_loss=5)
    # One spin decides: 98 + 3 = 101.0 reaches the goal; 98 is too close to the floor of 95.
    assert args_of(table, "send_email")[0][7] == (101.0 if won else 98)
    clicks = [(n, a[2]) for n, a, _ in table.calls if n.startswith("click_on")]
    click = "click_on_twelve" if option == "Sorvane Dozens" else "click_on_column"
    assert clicks == [(click, first), (click, second)]
    assert [type(k) for _, k in clicks] == [type(first), type(second)]


@pytest.mark.parametrize("result, next_stake", [(5, 2), (0, 6)])
def test_spin_settled_before_the_first_bet(table, result, next_stake):
    table.handlers["can_I_bet"] = script(False, True, True)
    table.handlers["optimize_bet_placement"] = script()
    table.handlers["result_check"] = script(result)
    with pytest.raises(Stop):
        Sorvane.Sorvane_Strategy(*positional())
    names = table.names()
    first_pass = names[names.index("keep_alive") + 1 : names.index("result_check") + 1]
    assert first_pass == ["can_I_bet", "sleep", "bet_time_closed", "can_I_bet", "result_check"]
    # A win credits nothing, as no stake was on the table; either way spin moved on.
    assert args_of(table, "update_graph")[-1] == ("Sorvane", [1], [100], next_stake)


def test_unsettled_pass_bets_again_on_the_same_spin(table):
    table.handlers["can_I_bet"] = script(True, True)
    table.handlers["bet_time_closed"] = script(False, False)
    with pytest.raises(Stop):
        Sorvane.Sorvane_Strategy(*positional())
    assert args_of(table, "update_graph")[1:] == [
        ("Sorvane", [0], [100], 2),
        ("Sorvane", [0, 0], [100, 98], 2),
    ]
    assert table.count("result_check") == 0


# ---- stop rules and outcome ------------------------------------------------


@pytest.mark.parametrize(
    "arguments, max_dozen, results, outcome, balance",
    [
        (dict(goal=10), 100, [5] * 10, "Won", 110.0),
        (dict(base_unit=20), 100, [], "Tied", 100),
        (dict(base_unit=20), 10, [], "Table Limit", 100),
        (dict(base_unit=30), 100, [], "Tied", 100),  # equal to initial_balance: never "Lost"
        # The loss rule keeps three stakes of one position above the floor: 98 < 90 + 9.
        (dict(goal=100, max_loss=10), 100, [0], "Tied", 98),
        (dict(goal=50), 100, [5] * 46 + [0] * 3, "Tied", 120.0),
        (dict(goal=50), 100, [5] * 16 + [0] * 3, "Lost", 90.0),
        (dict(goal=50), 20, [5] * 46 + [0] * 3, "Table Limit", 120.0),
        # A stake of 9 on one position is still within a limit of 9.
        (dict(goal=1), 9, [0, 0, 5], "Won", 101.0),
        # 5 * 27 = 135 > 100 ends the loop as soon as loses reaches 3.
        (
            dict(base_unit=5, initial_balance=1000, max_loss=1000, goal=1000),
            100,
            [0] * 3,
            "Table Limit",
            870,
        ),
    ],
)
def test_stop_rules_and_outcome(table, arguments, max_dozen, results, outcome, balance):
    table.handlers["max_bets"] = lambda casino, table: [0, 0, 0, 0, 0, max_dozen]
    play(table, results, **arguments)
    [(record,)] = args_of(table, "save_data")
    (email,) = args_of(table, "send_email")
    assert (record[7], record[6]) == (outcome, balance)
    assert (email[3], email[7]) == (outcome, balance)
    assert not CHART_OPS & set(table.names())  # liveStats false: no chart at all
    if not results:
        assert table.count("can_I_bet") == 0
        assert args_of(table, "save_balance") == [([0],), ([100],)]


def test_record_and_report(table, clock, module_dir):
    table.handlers["max_bets"] = lambda casino, table: clock.advance(59.9) or [0] * 5 + [100]
    Sorvane.Sorvane_Strategy(
        CASINO, TABLE, CURRENCY, 20, 100.456, 10, 50, ["Sorvane Dozens", 1, 3], TO, VERSION, "yes"
    )
    assert [n for n in table.names() if n not in ("max_bets", "is_light")] == [
        "LiveGraph",
        "update_graph",
        "keep_alive",
        "update_graph",
        "keep_alive",
        "format_time",
        "save_balance",
        "save_balance",
        "save_data",
        "send_email",
        "run",
    ]
    assert args_of(table, "LiveGraph")[0][3] == 100.456
    assert args_of(table, "update_graph") == [
        ("Sorvane", [0], [100.456], 0),
        ("Sorvane", [0], [100.46], 40),
    ]
    assert args_of(table, "format_time") == [(59,)]
    assert type(args_of(table, "format_time")[0][0]) is int
    assert args_of(table, "save_balance") == [([0],), ([100.46],)]
    assert args_of(table, "save_data") == [
        (["07/03/2025", CASINO, "Sorvane", 20, 100.456, 10, 100.46, "Tied", "59 s"],)
    ]
    assert table.calls[-2] == (
        "send_email",
        (CASINO, TABLE, TO, "Tied", CURRENCY, 20, 100.456, 100.46, 10, "59 s", "Sorvane"),
        {"from_addr": built_sender(module_dir)},
    )


def test_integer_balance_stays_integer(table):
    play(table, [0], goal=100, max_loss=10)
    assert [type(b) for b in args_of(table, "save_balance")[1][0]] == [int, int]


# ---- the settings file -------------------------------------------------------


@pytest.fixture
def settings(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    folder = tmp_path / "Kelvora_Roulette"
    folder.mkdir()
    return folder / "form_data.txt"


DOZENS_1_3 = {
    "option_menu_sorvane": "Sorvane Dozens",
    "first_dozen_bet_sorvane": "1",
    "second_dozen_bet_sorvane": "3",
    "first_column_bet_sorvane": "2",
}


@pytest.mark.parametrize("number", [0, False])
def test_options_waiting_in_the_file(table, settings, monkeypatch, number):
    settings.write_text(json.dumps(DOZENS_1_3))
    looked_up = []
    for name in ("read_data_from_file", "process_data"):
        real = getattr(Sorvane, name)
        monkeypatch.setattr(
            Sorvane, name, lambda data, real=real, name=name: looked_up.append(name) or real(data)
        )
    play(table, [5], number=number, goal=1)
    assert settings.read_text() == ""
    assert looked_up == ["read_data_from_file"] + ["process_data"] * 3
    assert [(n, a[2]) for n, a, _ in table.calls if n.startswith("click_on")] == [
        ("click_on_twelve", 1),
        ("click_on_twelve", 3),
    ]
    assert [type(a[2]) for a in args_of(table, "click_on_twelve")] == [int, int]


def test_empty_file_is_waited_for_and_kept(table, settings, monkeypatch):
    settings.write_text("")
    real_read = Sorvane.read_data_from_file
    polls = []

    def read(path):
        polls.append(path)
        assert len(polls) < 10, "the session does not pause between polls"
        return real_read(path)

    monkeypatch.setattr(Sorvane, "read_data_from_file", read)
    options = {
        "option_menu_sorvane": "Sorvane Columns",
        "first_column_bet_sorvane": 2,
        "second_column_bet_sorvane": "3",
    }

    def written_on_third_poll(seconds):
        if table.count("sleep") == 3:
            settings.write_text(json.dumps(options))

    table.handlers["sleep"] = written_on_third_poll
    play(table, [2], number=0, goal=1)
    assert trace(table)[:4] == [("sleep", (0.1,))] * 3 + [("max_bets", (CASINO, TABLE))]
    assert json.loads(settings.read_text()) == options
    assert polls == [str(settings)] * 4
    assert [a[2] for a in args_of(table, "click_on_column")] == [2, 3]


def test_three_item_number_leaves_the_file_alone(table, settings):
    settings.write_text(json.dumps(DOZENS_1_3))
    before = os.stat(settings)
    play(table, [5], number=("Sorvane Columns", 2, 3), goal=1)
    assert settings.read_text() == json.dumps(DOZENS_1_3)
    assert os.stat(settings).st_mtime_ns == before.st_mtime_ns
    assert [a[2] for a in args_of(table, "click_on_column")] == [2, 3]


@pytest.mark.parametrize("base_unit", [0, 0.0, False, -1, float("nan")])
def test_base_unit_not_above_zero_is_refused_before_anything(table, settings, base_unit):
    # A stake of 0 never moves the balance: the session would bet for ever.
    settings.write_text(json.dumps(DOZENS_1_3))
    with pytest.raises(ValueError, match=r"^base_unit must be greater than 0$"):
        Sorvane.Sorvane_Strategy(*positional(base_unit=base_unit, number=0))
    assert table.calls == []
    assert json.loads(settings.read_text()) == DOZENS_1_3


def test_settings_errors_come_before_any_host_call(table, tmp_path, monkeypatch):
    monkeypatch.delenv("APPDATA", raising=False)
    with pytest.raises(TypeError) as info:
        play(table, number=0)
    assert (TypeError, str(info.value)) == runtime_error(lambda: os.path.join(None, "x"))

    monkeypatch.setenv("APPDATA", str(tmp_path / "fresh"))
    with pytest.raises(FileNotFoundError):
        play(table, number=0)
    assert (tmp_path / "fresh" / "Kelvora_Roulette").is_dir()

    (tmp_path / "fresh" / "Kelvora_Roulette" / "form_data.txt").write_text(
        json.dumps(dict(DOZENS_1_3, first_dozen_bet_sorvane="one"))
    )
    with pytest.raises(ValueError) as info:  # noqa: PT011 - the text is compared below
        play(table, number=0)
    assert str(info.value) == "invalid literal for int() with base 10: 'one'"
    assert table.calls == []


# ---- errors end the session --------------------------------------------------


class Boom(Exception):
    pass


FAILING = [
    "max_bets",
    "is_light",
    "LiveGraph",
    "keep_alive",
    "can_I_bet",
    "optimize_bet_placement",
    "find_best_combination",
    "click_at_base_unit",
    "click_on_twelve",
    "click_at_double",
    "sleep",
    "bet_time_closed",
    "result_check",
    "format_time",
    "save_balance",
    "save_data",
    "send_email",
    "run",
]


@pytest.mark.parametrize("failing", FAILING)
def test_host_error_ends_the_session_unchanged(table, failing):
    def arrange():
        table.reset()
        table.handlers.update(saved)
        # Spin 1 goes the "Old way" and is lost, spin 2 is placed by the plan and won.
        table.handlers["optimize_bet_placement"] = script(
            "Old way", ([3, 0], [0, 1]), ([3, 0], [0, 1])
        )
        table.handlers["result_check"] = script(0, 5)

    saved = dict(table.handlers)
    arrange()
    Sorvane.Sorvane_Strategy(*positional())
    complete = table.names()
    assert failing in complete

    arrange()
    error = Boom()
    table.handlers[failing] = script(then=error)
    with pytest.raises(Boom) as info:
        Sorvane.Sorvane_Strategy(*positional())
    assert info.value is error
    assert table.names() == complete[: complete.index(failing) + 1]


def unpack_two(value):
    _bets, _doubles = value


@pytest.mark.parametrize(
    "plan, python_equivalent",
    [
        ((1, 2, 3), lambda: unpack_two((1, 2, 3))),
        ([[5]], lambda: unpack_two([[5]])),
        (7, lambda: unpack_two(7)),
        (None, lambda: unpack_two(None)),
        ((x for x in ([5], [0], [1])), lambda: unpack_two(x for x in ([5], [0], [1]))),
        (([5, 1], [0]), lambda: [0][1]),  # noqa: PLE0643
        (([5], [2.0]), lambda: range(2.0)),
        ((5, [0]), lambda: len(5)),
    ],
)
def test_bad_placement_plans_raise_the_runtime_errors(table, plan, python_equivalent):
    table.handlers["optimize_bet_placement"] = script("not the old way", plan)
    with pytest.raises(Exception) as info:  # noqa: PT011 - type and text compared below
        Sorvane.Sorvane_Strategy(*positional())
    assert (info.type, str(info.value)) == runtime_error(python_equivalent)
    assert not {"result_check", "save_data", "send_email"} & set(table.names())


@pytest.mark.parametrize(
    "combination, python_equivalent",
    [
        ({1.0: 1.5}, lambda: range(1.5)),
        ([(1.0, 1)], lambda: [].items),
    ],
)
def test_bad_chip_combinations_raise_the_runtime_errors(table, combination, python_equivalent):
    table.handlers["find_best_combination"] = lambda *args: combination
    with pytest.raises(Exception) as info:  # noqa: PT011 - type and text compared below
        Sorvane.Sorvane_Strategy(*positional())
    assert (info.type, str(info.value)) == runtime_error(python_equivalent)


@pytest.mark.parametrize(
    "number, max_bets, python_equivalent",
    [
        (5, [0] * 6, lambda: (lambda number: number[0])(5)),
        (["Sorvane Dozens", 1], [0] * 6, lambda: ["Sorvane Dozens", 1][2]),  # noqa: PLE0643
        (["Sorvane Dozens", 1, 3], [0] * 5, lambda: ([0] * 5)[5]),
    ],
)
def test_set_up_indexing_errors(table, number, max_bets, python_equivalent):
    table.handlers["max_bets"] = lambda casino, table: max_bets
    with pytest.raises(Exception) as info:  # noqa: PT011 - type and text compared below
        play(table, number=number)
    assert (info.type, str(info.value)) == runtime_error(python_equivalent)


# ---- name binding ------------------------------------------------------------


def test_host_operations_are_looked_up_at_each_call(table, monkeypatch):
    class Watched:
        def __init__(self):
            self.looked_up = []

        def __getattr__(self, name):
            self.looked_up.append(name)
            return getattr(Rotamat, name)

    watched = Watched()
    monkeypatch.setattr(Sorvane, "Rotamat", watched)
    table.handlers["optimize_bet_placement"] = script("Old way", ([3, 0], [0, 1]), ([3, 0], [0, 1]))
    play(table, [0, 5], goal=1)
    assert watched.looked_up == [n for n in table.names() if n in Rotamat.OPERATIONS]
    assert len(watched.looked_up) > 20


# ---- references ----------------------------------------------------------------


@pytest.mark.parametrize("plan", [([3, 0], [0, 1]), (1, 2, 3)], ids=["whole session", "bad plan"])
def test_sessions_leak_nothing(table, plan):
    handlers = dict(table.handlers)

    def session():
        table.reset()
        table.handlers.update(handlers)
        table.handlers["optimize_bet_placement"] = script("Old way", plan, plan)
        table.handlers["result_check"] = script(0, 5)
        try:
            Sorvane.Sorvane_Strategy(*positional())
        except ValueError:
            pass

    assert_no_leak(session, calls_per_round=1000)
