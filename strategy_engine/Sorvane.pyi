"""Sorvane strategy engine for the roulette assistant.

Plays a live Sorvane session through the host's services (Sorvane_Strategy):
two equal stakes on two dozens or two columns, tripled after a loss, back to
the base unit after a win. Offline it simulates a session on the host's
simulated wheel (Sorvane_Simulator), estimates the share of 10000 sessions
that reach the goal (Sorvane_Percentage) and picks the host's base unit with
the best estimate (Sorvane_Optimal_Base_Unit).

Money values are the host's numbers: an int stays exact, a float is rounded
to 2 places where the strategy rounds. Host values (table, currency,
version) are handed to the host's operations unchanged. Importing the module
imports the host's Rotamat, Live_Graph and Percentages.

The functions carry no docstrings of their own, as the host expects; each
announces its signature, and this text describes them:

read_data_from_file(file_path, /)
    None for an empty settings file, else its content decoded as JSON.

process_data(data, /)
    The options triple (option, first, second) of decoded settings: first and
    second are the dozen choices when option is "Sorvane Dozens", else the
    column choices; an absent key gives None.

Sorvane_Strategy(casino, table, currency, base_unit, initial_balance, goal,
                 max_loss, number, to_addr, version, liveStats)
    Plays one live session at the host's table and e-mails its report.
    number 0 takes the options from the settings file; else number holds
    them: (option, first, second), as process_data gives them. The session
    stops at the goal, near the loss limit or at the table's limit; liveStats
    shows the live chart. Returns None.

Sorvane_Simulator(base_unit, initial_balance, goal, max_loss)
    One simulated session on the first and third dozens: "yes" if it reaches
    the goal, else "no".

Sorvane_Percentage(base_unit, initial_balance, goal, max_loss)
    Percentage (2 places) of 10000 simulated sessions that reach the goal;
    each session is a call of the module's Sorvane_Simulator.

Sorvane_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss)
    The host's candidate base unit with the best estimate, and that estimate:
    the candidates come from Rotamat.get_base_units(casino, table, currency),
    each estimated as Sorvane_Percentage does.
"""
import os
from typing import Any, Literal, Mapping, Sequence

_Number = int | float

__version__: str

def read_data_from_file(file_path: str | os.PathLike[str], /) -> Any: ...

def process_data(data: Mapping[str, Any], /) -> tuple[Any, Any, Any]: ...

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
) -> None: ...

def Sorvane_Simulator(
    base_unit: _Number, initial_balance: _Number, goal: _Number, max_loss: _Number
) -> Literal["yes", "no"]: ...

def Sorvane_Percentage(
    base_unit: _Number, initial_balance: _Number, goal: _Number, max_loss: _Number
) -> float: ...

def Sorvane_Optimal_Base_Unit(
    casino: Any, table: Any, currency: Any, initial_balance: _Number, goal: _Number, max_loss: _Number
) -> tuple[_Number, float]: ...
