"""Simulated main module of the host: its operations act on a virtual table.

The simulated host opens a table (`open_table(VirtualTable(...))`, see
host_sim/table.py) before it starts a live session; every table operation
below is then answered by that table, on the virtual clock that the table
shares with the session. The operations keep the host's names and
parameters. `casino` and `table` must name the open table.
"""

from host_sim.table import BASE_UNITS, TableError, VirtualTable

_open = None
base_units = list(BASE_UNITS)  # what get_base_units offers; the simulated host may replace it


def open_table(virtual_table):
    """Makes `virtual_table` the one the operations act on; returns the one before."""
    global _open
    previous, _open = _open, virtual_table
    return previous


def current_table():
    return _open


def _at(casino, table):
    if _open is None:
        raise TableError("no table is open (the simulated host opens one with Rotamat.open_table)")
    if (casino, table) != (_open.casino, _open.table):
        raise TableError(
            f"operation for {casino!r}/{table!r}, but the open table is "
            f"{_open.casino!r}/{_open.table!r}"
        )
    _open.check_stop()
    return _open


def _books():
    if _open is None:
        raise TableError("no table is open, so there is no output folder for the records")
    _open.check_stop()
    return _open


def max_bets(casino, table):
    return _at(casino, table).max_bets()


def is_light(casino, table):
    return _at(casino, table).is_light()


def mute(casino, table):
    _at(casino, table).mute()


def speak_message():
    _books().speak_message()


def can_I_bet(casino, table):
    return _at(casino, table).can_I_bet()


def optimize_bet_placement(casino, table, currency, positions, amount, version):
    return _at(casino, table).optimize_bet_placement(positions, amount)


def find_best_combination(casino, table, currency, amount, version):
    return _at(casino, table).find_best_combination(amount)


def click_at_base_unit(casino, table, currency, chip, balance, initial_balance, version):
    _at(casino, table).click_at_base_unit(chip, balance)


def click_on_twelve(casino, table, k):
    _at(casino, table).click_on_twelve(k)


def click_on_column(casino, table, k):
    _at(casino, table).click_on_column(k)


def click_at_double(casino, table, initial_balance, version):
    _at(casino, table).click_at_double()


def bet_time_closed(casino, table):
    return _at(casino, table).bet_time_closed()


def result_check(casino, table, attempts):
    return _at(casino, table).result_check()


def format_time(seconds):
    return VirtualTable.format_time(seconds)


def save_balance(series):
    _books().save_balance(series)


def save_data(record):
    _books().save_data(record)


def send_email(
    casino,
    table,
    to_addr,
    result,
    currency,
    base_unit,
    initial_balance,
    balance,
    goal,
    total_time,
    strategy,
    from_addr,
):
    _books().send_email(
        casino,
        table,
        to_addr,
        result,
        currency,
        base_unit,
        initial_balance,
        balance,
        goal,
        total_time,
        strategy,
        from_addr,
    )


def get_base_units(casino, table, currency):
    return list(base_units)
