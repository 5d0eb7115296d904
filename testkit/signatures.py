"""Every public function of both modules as the host calls it: the one table of their
parameters and of arguments each accepts.

A row names the function, its parameters in order (the positional-only ones apart: the
engine's two settings functions take their one argument by position alone; every other
parameter is taken by position or keyword, all of them required) and, for each parameter
whose value a test need not make itself, a valid default. The rows follow the order in
which each module's namespace holds the functions.
"""

import copy
import ctypes
from dataclasses import dataclass, field

import Add_strategy_Sorvane as patcher
import Sorvane


@dataclass(frozen=True)
class Signature:
    module: object
    name: str
    positional_only: tuple = ()
    parameters: tuple = ()  # by position or keyword
    defaults: dict = field(default_factory=dict)

    @property
    def names(self):
        return self.positional_only + self.parameters

    def by_name(self, **changes):
        """The arguments by name: the defaults (fresh copies) with `changes`, in the
        parameters' order (a name that is none of them, which a test may pass on purpose,
        last)."""
        values = copy.deepcopy(self.defaults) | changes
        ordered = {name: values.pop(name) for name in self.names if name in values}
        return ordered | values

    def arguments(self, **changes):
        """The same in order, as a tuple for a call by position; every parameter must have
        a value, and no other name."""
        values = self.by_name(**changes)
        assert list(values) == list(self.names), f"{self.name}: {list(values)}"
        return tuple(values.values())


SIMULATION = ("base_unit", "initial_balance", "goal", "max_loss")
INSERTION = ("file_path", "code_to_add", "target_line")
REMOVAL = ("file_path", "start_markers")
PLAYED = dict(base_unit=1, initial_balance=100, goal=2, max_loss=50)
INSERTED = dict(code_to_add="\n<p>new</p>\n", target_line="TARGET")
REMOVED = dict(start_markers=["class=x"])

TABLE = [
    Signature(Sorvane, "read_data_from_file", positional_only=("file_path",)),
    Signature(Sorvane, "process_data", positional_only=("data",)),
    Signature(
        Sorvane,
        "Sorvane_Strategy",
        parameters=(
            "casino",
            "table",
            "currency",
            "base_unit",
            "initial_balance",
            "goal",
            "max_loss",
            "number",
            "to_addr",
            "version",
            "liveStats",
        ),
        defaults=dict(
            casino="Casino_x",
            table="T1",
            currency="USD",
            base_unit=1,
            initial_balance=100,
            goal=3,
            max_loss=50,
            number=["Sorvane Dozens", 1, 3],
            to_addr="player@example.org",
            version="v2",
            liveStats=True,
        ),
    ),
    Signature(Sorvane, "Sorvane_Simulator", parameters=SIMULATION, defaults=PLAYED),
    Signature(Sorvane, "Sorvane_Percentage", parameters=SIMULATION, defaults=PLAYED),
    Signature(
        Sorvane,
        "Sorvane_Optimal_Base_Unit",
        parameters=("casino", "table", "currency", "initial_balance", "goal", "max_loss"),
        defaults=dict(
            casino="Casino", table="T1", currency="USD", initial_balance=100, goal=10, max_loss=50
        ),
    ),
    Signature(patcher, "add_code_after_line", parameters=INSERTION, defaults=INSERTED),
    Signature(patcher, "add_code_after_two_lines", parameters=INSERTION, defaults=INSERTED),
    Signature(patcher, "add_code_after_three_lines", parameters=INSERTION, defaults=INSERTED),
    Signature(patcher, "delete_blocks_from_html_file", parameters=REMOVAL, defaults=REMOVED),
    Signature(patcher, "delete_blocks_from_js_file", parameters=REMOVAL, defaults=REMOVED),
]
SIGNATURES = {row.name: row for row in TABLE}


def of(module):
    """The rows of one module, in its namespace's order."""
    return [row for row in TABLE if row.module is module]


# The patcher's two kinds of operation, by their parameters.
INSERTIONS = [row.name for row in of(patcher) if row.parameters == INSERTION]
REMOVALS = [row.name for row in of(patcher) if row.parameters == REMOVAL]


# The functions with several parameters, by module.
PARAMETERS = {
    module: {row.name: row.parameters for row in of(module) if not row.positional_only}
    for module in (Sorvane, patcher)
}

# PyObject_Call itself: a call with exactly this tuple and dict, as the runtime makes it.
CALL = ctypes.pythonapi.PyObject_Call
CALL.restype = ctypes.py_object
CALL.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
