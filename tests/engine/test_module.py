"""The module `Sorvane` as the host sees it: import, namespace, names looked up at the
moment of use (the binding of calls is in test_arguments.py)."""

import inspect
import sys
import textwrap

import pytest

import Sorvane
from testkit import processes, signatures
from testkit.paths import FAKES_PATH, MODULE_DIR

FUNCTIONS = [
    "read_data_from_file",
    "process_data",
    "Sorvane_Strategy",
    "Sorvane_Simulator",
    "Sorvane_Percentage",
    "Sorvane_Optimal_Base_Unit",
]


def run_child(code):
    """Runs code in a fresh interpreter that sees the built module and the fakes."""
    prelude = f"import sys; sys.path[:0] = [*{FAKES_PATH!r}, {str(MODULE_DIR)!r}]\n"
    return processes.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
    )


def test_namespace_holds_imports_then_functions():
    own = [name for name in vars(Sorvane) if not name.startswith("__")]
    expected = [
        "Rotamat",
        "Live_Graph",
        "time",
        "datetime",
        "Percentages",
        "os",
        "json",
        "read_data_from_file",
        "process_data",
    ]
    assert own[: len(expected)] == expected
    # and one private function, the count of a progress display, which takes no arguments
    assert set(own) - set(expected) - set(FUNCTIONS) == {"_progress"}
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        Sorvane._progress(1)
    import datetime, json, os, time

    assert Sorvane.datetime is datetime.datetime
    assert (Sorvane.os, Sorvane.json, Sorvane.time) == (os, json, time)


# The host's interface: every parameter required; the first two functions take theirs by
# position only, the others by position or keyword.
PARAMETERS = [
    (row.name, list(row.positional_only), list(row.parameters)) for row in signatures.of(Sorvane)
]


def test_the_parameter_table_covers_every_function():
    assert [name for name, _, _ in PARAMETERS] == FUNCTIONS


@pytest.mark.parametrize("name, positional_only, either", PARAMETERS)
def test_functions_announce_their_signature_and_have_no_documentation_string(
    name, positional_only, either
):
    # What help() and inspect.signature show; the functions describe themselves in the
    # module's docstring only, as the host expects of them.
    function = getattr(Sorvane, name)
    kinds = [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]
    assert kinds == (
        [(p, inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.empty) for p in positional_only]
        + [(p, inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty) for p in either]
    )
    assert function.__doc__ is None
    assert function.__text_signature__.startswith("($module, ")


def test_import_order_and_failure_leave_no_module():
    result = run_child("""
        import builtins
        seen = []
        real = builtins.__import__
        def recording(name, *args, **kwargs):
            seen.append(name)
            return real(name, *args, **kwargs)
        builtins.__import__ = recording
        import Sorvane
        builtins.__import__ = real
        wanted = {"Rotamat", "Live_Graph", "time", "datetime", "Percentages", "os", "json"}
        print(list(dict.fromkeys(n for n in seen if n in wanted)))
        del sys.modules["Sorvane"], sys.modules["Percentages"]
        sys.modules["Percentages"] = None       # makes `import Percentages` fail
        try:
            import Sorvane
        except ImportError as error:
            print(type(error).__name__, error)
        print("Sorvane" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "['Rotamat', 'Live_Graph', 'time', 'datetime', 'Percentages', 'os', 'json']"
    assert lines[1] == "ModuleNotFoundError import of Percentages halted; None in sys.modules"
    assert lines[2] == "False"


def test_missing_names_raise_the_interpreters_name_error(monkeypatch):
    monkeypatch.delattr(Sorvane, "Percentages")
    with pytest.raises(NameError) as info:
        Sorvane.Sorvane_Simulator(1, 100, 10, 50)
    assert str(info.value) == "name 'Percentages' is not defined"
    assert info.value.name == "Percentages"


def test_a_datetime_without_its_class_fails_the_import_as_the_statement_would():
    result = run_child("""
        import types
        fake = types.ModuleType("datetime")
        fake.__file__ = "/nowhere/datetime.py"
        sys.modules["datetime"] = fake
        try:
            import Sorvane
        except ImportError as error:
            print(repr(error), error.name, error.path, error.name_from)
        print("Sorvane" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        (
            "ImportError(\"cannot import name 'datetime' from 'datetime' (/nowhere/datetime.py)\")"
            " datetime /nowhere/datetime.py datetime"
        ),
        "False",
    ]


def test_the_runtime_round_is_found_from_code_whose_globals_lack_builtins():
    # A frame whose globals hold no __builtins__ (a function made with globals of its own,
    # as some embedders do) still has the interpreter's builtins; the generic path's
    # rounding must not ask those globals for them.
    result = run_child("""
        import types
        import Percentages, Sorvane
        class Real(float):
            pass
        Percentages.spin_wheel = iter([5, 5, 5, 20] * 100).__next__
        code = compile("Sorvane.Sorvane_Simulator(Real(1), Real(100), Real(3), Real(50))",
                       "<host>", "eval")
        print(types.FunctionType(code, {"Sorvane": Sorvane, "Real": Real})())
        Percentages.spin_wheel = iter([5, 5, 5, 20] * 100).__next__
        print(eval(code))
    """)
    assert (result.returncode, result.stderr) == (0, "")
    first, again = result.stdout.split()
    assert first == again and first in ("yes", "no")
