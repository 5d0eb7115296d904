"""The module `Sorvane` as the host sees it: import, namespace, argument errors."""
import subprocess
import sys
import textwrap

import pytest

import Sorvane
from conftest import FAKES_DIR, MODULE_DIR

MULTI = {
    "Sorvane_Simulator": ("base_unit", "initial_balance", "goal", "max_loss"),
    "Sorvane_Percentage": ("base_unit", "initial_balance", "goal", "max_loss"),
    "Sorvane_Optimal_Base_Unit": ("casino", "table", "currency", "initial_balance", "goal", "max_loss"),
}


def run_child(code):
    """Runs code in a fresh interpreter that sees the built module and the fakes."""
    prelude = f"import sys; sys.path[:0] = [{str(FAKES_DIR)!r}, {str(MODULE_DIR)!r}]\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)


def test_namespace_holds_imports_then_functions():
    own = [name for name in vars(Sorvane) if not name.startswith("__")]
    expected = ["Rotamat", "Live_Graph", "time", "datetime", "Percentages", "os", "json",
                "read_data_from_file", "process_data"]
    assert own[:len(expected)] == expected
    assert set(own) - set(expected) <= {"Sorvane_Strategy", *MULTI}
    import datetime, json, os, time
    assert Sorvane.datetime is datetime.datetime
    assert (Sorvane.os, Sorvane.json, Sorvane.time) == (os, json, time)
    for name in ("read_data_from_file", "process_data", *MULTI):
        assert getattr(Sorvane, name).__doc__ is None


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


def takes(name, count, given):
    return f"{name}() takes exactly {count} positional argument{'s' if count != 1 else ''} ({given} given)"


def argument_cases():
    for name, params in MULTI.items():
        n = len(params)
        yield name, (1,) * (n - 1), {}, takes(name, n, n - 1)
        yield name, (1,) * (n + 1), {}, takes(name, n, n + 1)
        yield name, (), {}, takes(name, n, 0)
        # a missing parameter: counted as the number of parameters before it
        yield name, (), {params[0]: 1, **{p: 1 for p in params[2:]}}, takes(name, n, 1)
        yield name, (1,) * n, {params[0]: 1}, f"{name}() got multiple values for keyword argument '{params[0]}'"
        yield name, (1,) * n, {"bogus": 1}, f"{name}() got an unexpected keyword argument 'bogus'"
        yield name, (1,) * n, {1: 2}, f"{name}() keywords must be strings"
        # too many positionals win over a bad keyword; a missing parameter over a leftover one
        yield name, (1,) * (n + 1), {"bogus": 1}, takes(name, n, n + 1)
        yield name, (1,) * (n - 1), {"bogus": 1}, takes(name, n, n - 1)
        # leftovers are reported in the order given
        yield name, (1,) * n, {"bogus": 1, params[0]: 1}, f"{name}() got an unexpected keyword argument 'bogus'"


@pytest.mark.parametrize("name, args, kwargs, message", list(argument_cases()))
def test_argument_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(Sorvane, name)(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["read_data_from_file", "process_data"])
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"data": 1}), ((1,), {"x": 1})])
def test_single_argument_functions_are_positional_only(name, args, kwargs):
    with pytest.raises(TypeError, match=rf"{name}\(\) takes"):
        getattr(Sorvane, name)(*args, **kwargs)


def test_keyword_calls_bind_by_name(host):
    host.handlers["spin_wheel"] = lambda: 5
    assert Sorvane.Sorvane_Simulator(max_loss=50, goal=10, initial_balance=100, base_unit=1) == "yes"
    assert Sorvane.Sorvane_Simulator(1, 100, max_loss=0, goal=10) == "no"


class SameName(str):
    """A keyword equal to a parameter name but hashed apart from it."""

    def __hash__(self):
        return 7


def test_a_parameter_named_twice_by_equal_keywords():
    with pytest.raises(TypeError) as info:
        Sorvane.Sorvane_Simulator(1, 100, **{SameName("goal"): 1, "goal": 2, "max_loss": 50})
    assert str(info.value) == "Sorvane_Simulator() got multiple values for keyword argument 'goal'"


def test_missing_names_raise_the_interpreters_name_error(monkeypatch):
    monkeypatch.delattr(Sorvane, "Percentages")
    with pytest.raises(NameError) as info:
        Sorvane.Sorvane_Simulator(1, 100, 10, 50)
    assert str(info.value) == "name 'Percentages' is not defined"
    assert info.value.name == "Percentages"


def test_keyword_values_outlive_a_dict_emptied_during_the_call(host):
    # A C-level caller may hand over its own keyword dict; code run by the call
    # (here the wheel) may empty it while the session still uses the values.
    import ctypes
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    kwargs = {"goal": float(10 + 0.5), "max_loss": float(50 + 0.5)}

    def wheel():
        kwargs.clear()
        return 5

    host.handlers["spin_wheel"] = wheel
    assert call(Sorvane.Sorvane_Simulator, (1, 100), kwargs) == "yes"
    assert host.count("spin_wheel") == 11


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
        "ImportError(\"cannot import name 'datetime' from 'datetime' (/nowhere/datetime.py)\")"
        " datetime /nowhere/datetime.py datetime",
        "False",
    ]
