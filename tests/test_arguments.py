"""The argument errors of every function of both modules: one table.

The functions with several parameters share one binder: all parameters required, by
position or by keyword. Each error is the runtime's own TypeError wording, raised before
the function does anything: no host call, no printed line.
"""
import pytest

import Add_strategy_Sorvane as patcher
import Sorvane

PARAMETERS = {
    Sorvane: {
        "Sorvane_Simulator": ("base_unit", "initial_balance", "goal", "max_loss"),
        "Sorvane_Percentage": ("base_unit", "initial_balance", "goal", "max_loss"),
        "Sorvane_Optimal_Base_Unit": ("casino", "table", "currency", "initial_balance", "goal",
                                      "max_loss"),
        "Sorvane_Strategy": ("casino", "table", "currency", "base_unit", "initial_balance",
                             "goal", "max_loss", "number", "to_addr", "version", "liveStats"),
    },
    patcher: {
        "add_code_after_line": ("file_path", "code_to_add", "target_line"),
        "add_code_after_two_lines": ("file_path", "code_to_add", "target_line"),
        "add_code_after_three_lines": ("file_path", "code_to_add", "target_line"),
        "delete_blocks_from_html_file": ("file_path", "start_markers"),
        "delete_blocks_from_js_file": ("file_path", "start_markers"),
    },
}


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
    yield "first-twice", (1,) * n, by_name(p[:1]), f"got multiple values for keyword argument '{p[0]}'"
    yield "last-twice", (1,) * n, by_name(p[-1:]), f"got multiple values for keyword argument '{p[-1]}'"
    yield "equal-keywords", (1,), {SameName(p[1]): 1, p[1]: 2, **by_name(p[2:])}, \
        f"got multiple values for keyword argument '{p[1]}'"
    yield "unknown-keyword", (1,) * n, {"bogus": 1}, "got an unexpected keyword argument 'bogus'"
    yield "keyword-not-text", (1,) * n, {1: 2}, "keywords must be strings"
    # Too many positionals win over a bad keyword; a missing parameter over a leftover one.
    yield "too-many-and-unknown", (1,) * (n + 1), {"bogus": 1}, takes(n, n + 1)
    yield "too-few-and-unknown", (1,) * (n - 1), {"bogus": 1}, takes(n, n - 1)
    # Leftovers are reported in the order given.
    yield "unknown-then-twice", (1,) * n, {"bogus": 1, p[0]: 1}, \
        "got an unexpected keyword argument 'bogus'"


TABLE = [pytest.param(module, name, args, kwargs, message, id=f"{name}-{label}")
         for module, functions in PARAMETERS.items() for name, params in functions.items()
         for label, args, kwargs, message in cases(params)]


@pytest.mark.parametrize("module, name, args, kwargs, message", TABLE)
def test_argument_errors(host, capsys, module, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(module, name)(*args, **kwargs)
    assert str(info.value) == f"{name}() {message}"
    assert host.calls == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("module", PARAMETERS, ids=lambda module: module.__name__)
def test_the_table_covers_every_function_with_several_parameters(module):
    functions = {name for name, value in vars(module).items()
                 if type(value).__name__ == "builtin_function_or_method"
                 and getattr(value, "__self__", None) is module}
    assert functions - {"read_data_from_file", "process_data"} == set(PARAMETERS[module])


@pytest.mark.parametrize("name", ["read_data_from_file", "process_data"])
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"data": 1}), ((1,), {"x": 1})])
def test_single_argument_functions_are_positional_only(host, name, args, kwargs):
    with pytest.raises(TypeError, match=rf"{name}\(\) takes"):
        getattr(Sorvane, name)(*args, **kwargs)
    assert host.calls == []
