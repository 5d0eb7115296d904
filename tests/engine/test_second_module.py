"""Sorvane_Simulator bound to another module object of the engine, and a Python replacement's
recursion depth.

The estimate calls the Sorvane_Simulator it finds in its namespace. Its own function it may
run directly; the function of a second module object of the engine (made from the same
file) is another module's, with that module's namespace and wheel, and must be called as
any other callable is. A replacement written in Python runs with the recursion depth left
that a plain call from C code called from the same place gives it.
"""

import importlib.util
import types

import pytest

import Sorvane


def wheel_module(pocket):
    module = types.ModuleType("Percentages")
    module.spin_wheel = lambda: pocket
    return module


@pytest.fixture
def second():
    """A second module object of the engine, loaded again from the same file."""
    spec = importlib.util.find_spec("Sorvane")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module is not Sorvane and module.Sorvane_Simulator.__self__ is module
    return module


@pytest.mark.parametrize("values", [(1, 100, 2, 50), (0.5, 100.0, 2.5, 50.0)])
def test_the_estimate_calls_the_simulator_of_a_second_module_object(
    host, monkeypatch, capsys, second, values
):
    monkeypatch.setattr(second, "Percentages", wheel_module(5))  # its sessions all won
    monkeypatch.setattr(Sorvane, "Percentages", wheel_module(0))  # ours all lost
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", second.Sorvane_Simulator)
    assert Sorvane.Sorvane_Percentage(*values) == 100.0
    host.handlers["get_base_units"] = lambda *args: [values[0]]
    assert Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "USD", *values[1:]) == (values[0], 100.0)
    capsys.readouterr()


def depth_left():
    """How many more calls fit before the recursion limit: Python calls, and Python calls
    made from C (each through map), which also count against the C recursion limit."""

    def down(n):
        try:
            return down(n + 1)
        except RecursionError:
            return n

    def down_through_c(n):
        try:
            return next(map(down_through_c, [n + 1]))
        except RecursionError:
            return n

    return down(0), down_through_c(0)


def test_a_python_replacement_runs_at_the_depth_of_a_plain_call(monkeypatch, capsys):
    depths = []

    def simulator(base_unit, initial_balance, goal, max_loss):
        if len(depths) < 4:
            depths.append(depth_left())
        return "yes"

    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", simulator)
    # a plain call from C code called from this frame, as the estimate's
    assert list(map(simulator, [1], [100], [2], [50])) == ["yes"]
    assert Sorvane.Sorvane_Percentage(1, 100, 2, 50) == 100.0
    capsys.readouterr()
    assert len(depths) == 4 and set(depths) == {depths[0]}, depths
