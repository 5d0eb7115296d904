"""Signatures of the strategy module `Sorvane` (a compiled extension module).

Money values are the host's numbers: an int stays exact, a float is rounded
to 2 places where the strategy rounds. Host values (`table`, `currency`,
`version`) are handed to the host's operations unchanged.
"""
import os
from typing import Any, Literal, Mapping, Sequence

_Number = int | float

def read_data_from_file(file_path: str | os.PathLike[str], /) -> Any:
    """None for an empty settings file, else its decoded JSON value."""

def process_data(data: Mapping[str, Any], /) -> tuple[Any, Any, Any]:
    """The options triple (option, first, second) of decoded settings."""

def Sorvane_Strategy(
    casino: str,
    table: Any,
    currency: Any,
    base_unit: _Number,
    initial_balance: _Number,
    goal: _Number,
    max_loss: _Number,
    number: Literal[0] | Sequence[Any],
    to_addr: str,
    version: Any,
    liveStats: object,
) -> None:
    """Plays one live session through the host; `number` 0 takes the options from the settings file."""

def Sorvane_Simulator(
    base_unit: _Number, initial_balance: _Number, goal: _Number, max_loss: _Number
) -> Literal["yes", "no"]: ...
def Sorvane_Percentage(
    base_unit: _Number, initial_balance: _Number, goal: _Number, max_loss: _Number
) -> float:
    """Percentage (2 places) of 10000 simulated sessions that reach the goal."""

def Sorvane_Optimal_Base_Unit(
    casino: Any, table: Any, currency: Any, initial_balance: _Number, goal: _Number, max_loss: _Number
) -> tuple[_Number, float]:
    """The host's candidate base unit with the best estimate, and that estimate."""
