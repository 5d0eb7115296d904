"""The argument binder of every function of both modules: one table of bindings, one of
errors, and the keyword dicts that change under the binder or the call.

The functions with several parameters share one binder: all parameters required, by
position or by keyword. A call binds by name, whatever the order of its keywords, to what
the positional call does. Each error is the runtime's own TypeError wording, raised before
the function does anything: no host call, no printed line.
"""

import itertools

import pytest

import Add_strategy_Sorvane as patcher
import Sorvane
from testkit import signatures
from testkit.signatures import CALL, PARAMETERS
from testkit.fakes import fakeclock
from testkit.support import SESSION_RESULTS, FixedDate, session_table

# A C-level call with the caller's own keyword dict (the interpreter copies a ** dict).


class SameName(str):
    """A keyword equal to a parameter name but hashed apart from it."""

    def __hash__(self):
        return 7


def takes(count, given):
    return f"takes exactly {count} positional argument{'s' if count != 1 else ''} ({given} given)"


def by_name(params):
    return {p: 1 for p in params}


def cases(p):
    """(label, args, kwargs, message after "name() ") for the parameters p."""
    n = len(p)
    yield "one-too-few", (1,) * (n - 1), {}, takes(n, n - 1)
    yield "one-too-many", (1,) * (n + 1), {}, takes(n, n + 1)
    yield "none", (), {}, takes(n, 0)
    # A missing parameter: the count is that of the parameters before it.
    yield "second-missing", (), by_name(p[:1] + p[2:]), takes(n, 1)
    yield "last-but-one-missing", (1,) * (n - 2), by_name(p[-1:]), takes(n, n - 2)
    yield (
        "first-twice",
        (1,) * n,
        by_name(p[:1]),
        f"got multiple values for keyword argument '{p[0]}'",
    )
    yield (
        "last-twice",
        (1,) * n,
        by_name(p[-1:]),
        f"got multiple values for keyword argument '{p[-1]}'",
    )
    yield (
        "equal-keywords",
        (1,),
        {SameName(p[1]): 1, p[1]: 2, **by_name(p[2:])},
        f"got multiple values for keyword argument '{p[1]}'",
    )
    yield "unknown-keyword", (1,) * n, {"bogus": 1}, "got an unexpected keyword argument 'bogus'"
    yield "keyword-not-text", (1,) * n, {1: 2}, "keywords must be strings"
    # Too many positionals win over a bad keyword; a missing parameter over a leftover one.
    yield "too-many-and-unknown", (1,) * (n + 1), {"bogus": 1}, takes(n, n + 1)
    yield "too-few-and-unknown", (1,) * (n - 1), {"bogus": 1}, takes(n, n - 1)
    # Leftovers are reported in the order given.
    yield (
        "unknown-then-twice",
        (1,) * n,
        {"bogus": 1, p[0]: 1},
        "got an unexpected keyword argument 'bogus'",
    )


TABLE = [
    pytest.param(module, name, args, kwargs, message, id=f"{name}-{label}")
    for module, functions in PARAMETERS.items()
    for name, params in functions.items()
    for label, args, kwargs, message in cases(params)
]


@pytest.mark.parametrize("module, name, args, kwargs, message", TABLE)
def test_argument_errors(host, capsys, module, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(module, name)(*args, **kwargs)
    assert str(info.value) == f"{name}() {message}"
    assert host.calls == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("module", PARAMETERS, ids=lambda module: module.__name__)
def test_the_table_covers_every_function_with_several_parameters(module):
    functions = {
        name
        for name, value in vars(module).items()
        if type(value).__name__ == "builtin_function_or_method"
        and getattr(value, "__self__", None) is module
    }
    # the two of one parameter, and the engine's private count, which takes none
    single = {"read_data_from_file", "process_data", "_progress"}
    assert functions - single == set(PARAMETERS[module])


@pytest.mark.parametrize("name", ["read_data_from_file", "process_data"])
@pytest.mark.parametrize(
    "args, kwargs", [((), {}), ((1, 2), {}), ((), {"data": 1}), ((1,), {"x": 1})]
)
def test_single_argument_functions_are_positional_only(host, name, args, kwargs):
    with pytest.raises(TypeError, match=rf"{name}\(\) takes"):
        getattr(Sorvane, name)(*args, **kwargs)
    assert host.calls == []


# --- bindings: every split of a call into positional and keyword arguments ---------------------


def splits(params, values):
    """(label, args, kwargs): the first k values by position, the others by keyword in
    reverse order, for each k."""
    for k in range(len(params) + 1):
        named = list(zip(params[k:], values[k:], strict=True))[::-1]
        yield f"{k}-by-position", tuple(values[:k]), dict(named)


def simulator_run(host, tmp_path, name):
    """play(args, kwargs) -> what the call did, for a function with distinguishable values."""
    host.handlers["get_base_units"] = lambda *args: [1, 2]

    def play(args, kwargs):
        host.calls.clear()
        host.handlers["spin_wheel"] = itertools.cycle([5, 0, 0, 30, 12, 7, 0, 0, 0]).__next__
        return getattr(Sorvane, name)(*args, **kwargs), host.count("spin_wheel")

    return play


def session_run(host, tmp_path, name, monkeypatch):
    monkeypatch.setattr(Sorvane, "datetime", FixedDate)

    def play(args, kwargs):
        host.reset()
        monkeypatch.setattr(Sorvane, "time", fakeclock.FakeTime())
        session_table(host, SESSION_RESULTS["Sorvane Columns"])
        return Sorvane.Sorvane_Strategy(*args, **kwargs), host.calls[:]

    return play


def file_run(tmp_path, capsys, content):
    path = tmp_path / "front.txt"

    def play(function, args, kwargs):
        path.write_text(content)
        returned = function(*args, **kwargs)
        return returned, path.read_text(), capsys.readouterr().out

    return path, play


# (function, values with which a mix-up of any two would show); None stands for the file.
BINDINGS = {
    name: signatures.SIGNATURES[name].arguments(**changes)
    for name, changes in {
        "Sorvane_Simulator": dict(goal=12, max_loss=40),
        "Sorvane_Percentage": dict(max_loss=40),
        "Sorvane_Optimal_Base_Unit": dict(casino="Casino_x", goal=2, max_loss=40),
        "Sorvane_Strategy": dict(number=("Sorvane Columns", 1, 2), liveStats=False),
        "add_code_after_line": dict(file_path=None, code_to_add="+", target_line="A"),
        "add_code_after_two_lines": dict(file_path=None, code_to_add="-", target_line="B"),
        "add_code_after_three_lines": dict(file_path=None, code_to_add="=", target_line="A"),
        "delete_blocks_from_html_file": dict(file_path=None, start_markers=["<div m"]),
        "delete_blocks_from_js_file": dict(file_path=None, start_markers=["x"]),
    }.items()
}
FRONT = "A\nB\n<div m> {\n</div> }\nx\n"


def binding_cases():
    for module, functions in PARAMETERS.items():
        for name, params in functions.items():
            for label, args, kwargs in splits(params, BINDINGS[name]):
                yield pytest.param(module, name, args, kwargs, id=f"{name}-{label}")


@pytest.mark.parametrize("module, name, args, kwargs", binding_cases())
def test_keyword_calls_bind_by_name(
    host, tmp_path, capsys, monkeypatch, module, name, args, kwargs
):
    values = BINDINGS[name]
    if module is patcher:
        path, run = file_run(tmp_path, capsys, FRONT)
        # the file's path in the place of the first value, wherever it is passed
        fill = lambda given: {
            key: str(path) if value is None else value for key, value in given.items()
        }
        function = getattr(patcher, name)
        expected = run(function, (str(path),) + values[1:], {})
        got = run(function, tuple(str(path) if v is None else v for v in args), fill(kwargs))
        assert expected[1] != FRONT  # the call changed the file
    else:
        play = (
            session_run(host, tmp_path, name, monkeypatch)
            if name == "Sorvane_Strategy"
            else simulator_run(host, tmp_path, name)
        )
        expected = play(values, {})
        got = play(args, kwargs)
        capsys.readouterr()
    assert got == expected


# --- keyword dicts that change while they are read or used -----------------------------------

SQUATTERS = []  # what took the freed memory; kept until the test ends


@pytest.fixture
def _release_squatters():
    yield
    SQUATTERS.clear()


def hostile(name, kwargs, restore, squat):
    """A keyword equal to `name` in hash only whose __eq__ empties `kwargs`, then puts
    back `restore` (that parameter and the ones after it) under their plain names.

    The binder looks the parameters up in order; the objects `squat` makes take the memory
    of the values freed by the emptying. A binder that kept borrowed pointers then reads
    the new objects (a plain build answers for another base unit) or freed memory (the
    sanitizer stage reports a heap-use-after-free)."""

    class Hostile(str):
        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            kwargs.clear()
            SQUATTERS.extend(squat())
            kwargs.update(restore)
            return False

    return Hostile(name)


def fresh_float(text):
    return float(text)  # a new object, held only by whoever keeps the result


@pytest.mark.usefixtures("_release_squatters")
@pytest.mark.parametrize("hostile_name", ["initial_balance", "goal", "max_loss"])
def test_simulator_keeps_the_values_bound_before_a_hostile_keyword(host, hostile_name):
    plain = {"base_unit": 2.5, "initial_balance": 100, "goal": 10, "max_loss": 50}
    host.handlers["spin_wheel"] = lambda: 5
    expected = Sorvane.Sorvane_Simulator(**plain), host.count("spin_wheel")
    assert expected == ("yes", 4)  # four wins of 2.5; 3.5 would take three
    host.reset()
    host.handlers["spin_wheel"] = lambda: 5

    names = ["base_unit", "initial_balance", "goal", "max_loss"]
    later = names[names.index(hostile_name) :]
    kwargs = {"base_unit": fresh_float("2.5")}
    for name in names[1:]:
        if name != hostile_name:
            kwargs[name] = plain[name]
    restore = {name: plain[name] for name in later}
    kwargs[
        hostile(hostile_name, kwargs, restore, lambda: [fresh_float("3.5") for _ in range(8)])
    ] = plain[hostile_name]
    answer = CALL(Sorvane.Sorvane_Simulator, (), kwargs)
    assert (answer, host.count("spin_wheel")) == expected


@pytest.mark.usefixtures("_release_squatters")
@pytest.mark.parametrize("hostile_name", ["code_to_add", "target_line"])
def test_insertion_keeps_the_values_bound_before_a_hostile_keyword(tmp_path, capsys, hostile_name):
    path = tmp_path / "page.txt"
    path.write_text("one\nanchor\ntwo\n")
    values = {
        "file_path": str(path),
        "code_to_add": "".join(["BL", "OCK\n"]),
        "target_line": "".join(["anc", "hor"]),
    }
    names = ["file_path", "code_to_add", "target_line"]
    kwargs = {}
    for name in names[: names.index(hostile_name)]:
        kwargs[name] = values.pop(name)
    for name in names[names.index(hostile_name) + 1 :]:
        kwargs[name] = values[name]
    replacement = values.pop(hostile_name)
    restore = dict(values, **{hostile_name: replacement})  # the parameters after it
    kwargs[
        hostile(
            hostile_name,
            kwargs,
            restore,
            lambda: (
                ["".join(["XX", "XXX\n"]) for _ in range(8)]
                + [str(tmp_path / "spot.txt") for _ in range(8)]
            ),
        )
    ] = replacement
    del replacement
    assert CALL(patcher.add_code_after_line, (), kwargs) is None
    assert capsys.readouterr().out == ""
    assert path.read_text() == "one\nanchorBLOCK\ntwo\n"
    assert not (tmp_path / "spot.txt").exists()  # the squatter, same length as the path


def test_keyword_values_outlive_a_dict_emptied_during_the_call(host):
    # Code run by the call (here the wheel) may empty the caller's dict while the session
    # still uses the values.
    kwargs = {"goal": float(10 + 0.5), "max_loss": float(50 + 0.5)}

    def wheel():
        kwargs.clear()
        return 5

    host.handlers["spin_wheel"] = wheel
    assert CALL(Sorvane.Sorvane_Simulator, (1, 100), kwargs) == "yes"
    assert host.count("spin_wheel") == 11
