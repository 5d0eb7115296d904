"""Reference counts of the values every function of both modules is called with.

Small ints, None, True and interned texts are immortal: no count of theirs ever moves, so a
binder that takes one reference too few or too many passes every test that calls with them.
Here each call passes values made afresh (floats, texts built at run time, lists, ints past the
small-int cache), some by position and the rest by keyword, and `sys.getrefcount` of each must
be what it was before, after every one of many calls: on success, on an error raised inside the
function, and on each argument error.
"""

import itertools
import json
import sys
from typing import Any, Callable, NamedTuple

import pytest

import Add_strategy_Sorvane as patcher
import Sorvane
from testkit import signatures
from testkit.fakes import fakeclock
from testkit.support import FixedDate, fake_table, session_table

IMMORTAL = 2**30  # counts of immortal objects (3.12) are far above this
CALLS = 40  # calls of one case; a reference lost or kept per call shows at the first


def text(*parts):
    """A str made at run time: neither interned nor a constant of the code."""
    return "".join(parts)


def big(digits):
    """An int far past the small-int cache, made at run time."""
    return int(text(digits, "0" * 20))


class Case(NamedTuple):
    label: str
    function: Callable[..., Any]
    values: Callable[[Any], list]  # (context) -> fresh values, in the parameters' order
    by_position: int  # how many go by position; the others by keyword
    names: tuple  # the parameters' names
    raises: type | None  # the exception the call ends in, or None
    prepare: Callable[[Any], None] = lambda context: None  # before each call


SIMULATOR = signatures.SIGNATURES["Sorvane_Simulator"].parameters
SEARCH = ("casino", "table", "currency", "initial_balance", "goal", "max_loss")
SESSION = signatures.SIGNATURES["Sorvane_Strategy"].parameters
INSERT = ("file_path", "code_to_add", "target_line")
DELETE = ("file_path", "start_markers")


def money(context):
    # base unit 0.5, bankroll 1000.25, goal 2.0 (four won cycles), loss limit 10**20 + ...
    return [float(text("0.", "5")), float(text("1000.", "25")), float("2.0"), big("1")]


def won_wheel(context):
    context.monkeypatch.setattr(context.percentages, "spin_wheel", itertools.repeat(5).__next__)


def failing_wheel(context):
    def wheel():
        raise LookupError(text("no ", "wheel"))

    context.monkeypatch.setattr(context.percentages, "spin_wheel", wheel)


def candidates(context, answer):
    context.host.handlers["get_base_units"] = answer


def session_values(context):
    return [
        text("Casino", "_x"),
        [text("T", "1")],
        text("US", "D"),
        float(text("1.", "0")),
        int(text("10", "00")),  # past the small-int cache
        float(text("3.", "0")),
        float(text("50.", "0")),
        [text("Sorvane ", "Columns"), 1, 2],
        text("player@", "example.org"),
        [text("v", "2")],
        [],  # false: no chart
    ]


def open_session(context):
    context.monkeypatch.setattr(Sorvane, "datetime", FixedDate)
    context.monkeypatch.setattr(Sorvane, "time", fakeclock.FakeTime())
    session_table(context.host, [3, 1, 0, 34, 6, 4, 7, 2])


def broken_session(context):
    context.monkeypatch.setattr(Sorvane, "time", fakeclock.FakeTime())

    def max_bets(casino, table):
        raise LookupError(text("no ", "table"))

    fake_table(context.host, max_bets=max_bets)


def front(context, content):
    context.path.write_text(content)


def front_values(context, *rest):
    return [str(context.path), *rest]


FRONT = "one\nanchor\ntwo\n<div m> {\n</div> }\n"

CASES = [
    Case(
        "read_data_from_file",
        Sorvane.read_data_from_file,
        lambda c: [str(c.path)],
        1,
        ("file_path",),
        None,
        lambda c: front(c, json.dumps({"option_menu_sorvane": "Sorvane Dozens"})),
    ),
    Case(
        "read_data_from_file-missing",
        Sorvane.read_data_from_file,
        lambda c: [str(c.path / text("no", "ne"))],
        1,
        ("file_path",),
        FileNotFoundError,
    ),
    Case(
        "process_data",
        Sorvane.process_data,
        lambda c: [
            {
                "option_menu_sorvane": text("Sorvane ", "Dozens"),
                "first_dozen_bet_sorvane": text("1"),
                "second_dozen_bet_sorvane": big("3"),
            }
        ],
        1,
        ("data",),
        None,
    ),
    Case(
        "process_data-no-get",
        Sorvane.process_data,
        lambda c: [[text("Sorvane ", "Dozens")]],
        1,
        ("data",),
        AttributeError,
    ),
    Case("Sorvane_Simulator", Sorvane.Sorvane_Simulator, money, 2, SIMULATOR, None, won_wheel),
    Case(
        "Sorvane_Simulator-wheel-fails",
        Sorvane.Sorvane_Simulator,
        money,
        1,
        SIMULATOR,
        LookupError,
        failing_wheel,
    ),
    Case("Sorvane_Percentage", Sorvane.Sorvane_Percentage, money, 3, SIMULATOR, None, won_wheel),
    Case(
        "Sorvane_Percentage-wheel-fails",
        Sorvane.Sorvane_Percentage,
        money,
        0,
        SIMULATOR,
        LookupError,
        failing_wheel,
    ),
    Case(
        "Sorvane_Optimal_Base_Unit",
        Sorvane.Sorvane_Optimal_Base_Unit,
        lambda c: [text("Casino", "_x"), [text("T1")], text("US", "D"), *money(c)[1:]],
        3,
        SEARCH,
        None,
        lambda c: (won_wheel(c), candidates(c, lambda *args: [float(text("0.", "5")), big("2")])),
    ),
    Case(
        "Sorvane_Optimal_Base_Unit-host-fails",
        Sorvane.Sorvane_Optimal_Base_Unit,
        lambda c: [text("Casino", "_x"), [text("T1")], text("US", "D"), *money(c)[1:]],
        2,
        SEARCH,
        TypeError,
        lambda c: candidates(c, lambda *args: 7),  # not a sequence
    ),
    Case(
        "Sorvane_Strategy", Sorvane.Sorvane_Strategy, session_values, 5, SESSION, None, open_session
    ),
    Case(
        "Sorvane_Strategy-host-fails",
        Sorvane.Sorvane_Strategy,
        session_values,
        8,
        SESSION,
        LookupError,
        broken_session,
    ),
    *(
        Case(
            name,
            getattr(patcher, name),
            lambda c: front_values(c, text("BL", "OCK\n"), text("anc", "hor")),
            by_position,
            INSERT,
            None,
            lambda c: front(c, FRONT),
        )
        for name, by_position in [
            ("add_code_after_line", 1),
            ("add_code_after_two_lines", 2),
            ("add_code_after_three_lines", 0),
        ]
    ),
    Case(  # the insertion prints the error instead of raising it
        "add_code_after_line-missing-file",
        patcher.add_code_after_line,
        lambda c: [str(c.path / text("no", "ne")), text("BL", "OCK\n"), text("anc", "hor")],
        1,
        INSERT,
        None,
    ),
    *(
        Case(
            name,
            getattr(patcher, name),
            lambda c: front_values(c, [text("<div", " m"), text("</", "div>")]),
            1,
            DELETE,
            None,
            lambda c: front(c, FRONT),
        )
        for name in ["delete_blocks_from_html_file", "delete_blocks_from_js_file"]
    ),
    Case(
        "delete_blocks_from_html_file-missing-file",
        patcher.delete_blocks_from_html_file,
        lambda c: [str(c.path / text("no", "ne")), [text("<div", " m")]],
        0,
        DELETE,
        FileNotFoundError,
    ),
]


class Context(NamedTuple):
    host: Any
    monkeypatch: Any
    path: Any
    percentages: Any


@pytest.fixture
def context(host, monkeypatch, tmp_path, capsys):
    import Percentages

    yield Context(host, monkeypatch, tmp_path / "front.txt", Percentages)
    capsys.readouterr()


def counts(values):
    return [sys.getrefcount(value) for value in values]


def call_many(context, case, args, kwargs, raises, host_calls=True):
    """Calls the function CALLS times; after each call the counts must be as before."""
    watched = [*args, *kwargs.values()]
    before = counts(watched)
    assert max(before) < IMMORTAL, "a value whose count never moves proves nothing"
    for n in range(CALLS):
        case.prepare(context)  # fresh answers of the fake host, the file as it was
        if raises is None:
            case.function(*args, **kwargs)
        else:
            with pytest.raises(raises):
                case.function(*args, **kwargs)
        assert host_calls or context.host.calls == []
        context.host.calls.clear()  # the fake host keeps the arguments of its calls
        after = counts(watched)
        assert after == before, f"call {n + 1}: reference counts {before} -> {after}"


def split(case, values):
    args = tuple(values[: case.by_position])
    kwargs = dict(zip(case.names[case.by_position :], values[case.by_position :], strict=True))
    return args, kwargs


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.label)
def test_counts_unchanged_by_a_call(context, case):
    values = case.values(context)
    assert len(values) == len(case.names)
    args, kwargs = split(case, values)
    call_many(context, case, args, kwargs, case.raises)


def argument_errors(case, values):
    """(label, args, kwargs) of calls the binder refuses, each with every value fresh."""
    args, kwargs = split(case, values)
    n = len(case.names)
    extra = float(text("9.", "75"))
    yield "unknown-keyword", args, {**kwargs, text("bo", "gus"): extra}
    yield "too-many", (*values, extra), {}
    if n > 1:
        yield "last-missing", args, dict(list(kwargs.items())[:-1]) if kwargs else {}
        yield "twice", tuple(values), {case.names[-1]: extra}
        # the first leftover is reported: a non-str key before or after an unknown one
        yield (
            "not-text-then-unknown",
            args,
            {**kwargs, big("5"): extra, text("bo", "gus"): float("0.5")},
        )
        yield (
            "unknown-then-not-text",
            args,
            {**kwargs, text("bo", "gus"): extra, big("5"): float("0.5")},
        )


@pytest.mark.parametrize(
    "case, label",
    [
        pytest.param(case, label, id=f"{case.label}-{label}")
        for case in CASES
        if case.raises is None
        for label in [
            "unknown-keyword",
            "too-many",
            *(
                ["last-missing", "twice", "not-text-then-unknown", "unknown-then-not-text"]
                if len(case.names) > 1
                else []
            ),
        ]
    ],
)
def test_counts_unchanged_by_an_argument_error(context, case, label):
    values = case.values(context)
    errors = {name: (args, kwargs) for name, args, kwargs in argument_errors(case, values)}
    args, kwargs = errors[label]
    call_many(context, case, args, kwargs, TypeError, host_calls=False)
