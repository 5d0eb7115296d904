"""The command line's options, each declared once, in argparse parent parsers that the
subcommands of python -m host_sim share; the types that check their values; the demo's
values.

Two options mean different things in a simulated session and at the served host, so each
meaning has its own parent: the session's --bankroll and --seed (MONEY) against the host's
--bankroll and --seed (HOST_TABLE), which every session of the server starts from.
"""

import argparse
import math
import os

from host_sim.engine import FRONTEND
from host_sim.money import parse_money

DEFAULT_MODULES = os.environ.get("SORVANE_MODULE_DIR", "build/py3.12/modules")
DEFAULT_SPEED = 100.0  # virtual seconds per real second: a spin every 0.35 s or so

# The default run: one set of money values for the estimate, the search and the session.
DEMO = {
    "base_unit": 1,
    "bankroll": 1000,
    "goal": 100,
    "max_loss": 500,
    "seed": 2025,
    "bet": "dozens",
    "on": (1, 3),
    "light_seconds": 10,
    "table_limit": 500,
}


# ---- the values' types -------------------------------------------------------------------
def number(text):
    """A money value as the host passes it: an integer when written as one, else a real."""
    try:
        return parse_money(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def choice(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not 1, 2 or 3: {text!r}") from None
    if value not in (1, 2, 3):
        raise argparse.ArgumentTypeError(f"not 1, 2 or 3: {text!r}")
    return value


def positive(text):
    value = number(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be greater than 0: {text!r}")
    return value


def speed(text):
    if text == "max":
        return None
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number or 'max': {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be greater than 0: {text!r}")
    return value


def port(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be 0 to 65535: {text!r}")
    return value


# ---- the parent parsers ------------------------------------------------------------------
def parent():
    return argparse.ArgumentParser(add_help=False)


def common(top):
    """--modules and --out: on the command and on each subcommand, where a value given
    after the subcommand wins (a subcommand without them keeps the command's)."""
    p = parent()
    p.add_argument(
        "--modules",
        default=DEFAULT_MODULES if top else argparse.SUPPRESS,
        help=f"folder of the built modules (default: $SORVANE_MODULE_DIR or {DEFAULT_MODULES})",
    )
    p.add_argument(
        "--out", default="out" if top else argparse.SUPPRESS, help="output folder (default: out)"
    )
    return p


class Parents:
    """One parser of each group of options, made for one command line."""

    def __init__(self):
        self.common = common(top=False)
        self.base_unit = parent()
        self.base_unit.add_argument(
            "--base-unit",
            type=number,
            default=DEMO["base_unit"],
            help="stake on one dozen or column at the start of a cycle (default: %(default)s)",
        )
        # A simulated or played session's money and wheel.
        self.money = parent()
        self.money.add_argument(
            "--bankroll",
            type=number,
            default=DEMO["bankroll"],
            help="initial balance of the session (default: %(default)s)",
        )
        self.money.add_argument(
            "--goal",
            type=number,
            default=DEMO["goal"],
            help="profit at which a session stops as won (default: %(default)s)",
        )
        self.money.add_argument(
            "--max-loss",
            type=number,
            default=DEMO["max_loss"],
            help="loss limit below the initial balance (default: %(default)s)",
        )
        self.money.add_argument(
            "--seed",
            type=int,
            default=DEMO["seed"],
            help="seed of the wheel, so that a run can be repeated (default: %(default)s)",
        )
        self.place = parent()
        self.place.add_argument(
            "--casino",
            default="Demo Casino",
            help="casino name handed to the host (default: %(default)s)",
        )
        self.place.add_argument(
            "--table", default="Table 1", help="table handed to the host (default: %(default)s)"
        )
        self.place.add_argument(
            "--currency", default="USD", help="currency handed to the host (default: %(default)s)"
        )
        # The live table's options: its limit, the light condition, the report, the version.
        self.table = parent()
        self.table.add_argument(
            "--table-limit",
            type=number,
            default=DEMO["table_limit"],
            help="largest stake on one dozen or column (default: %(default)s)",
        )
        self.table.add_argument(
            "--light-seconds",
            type=number,
            default=0,
            help="seconds of table time during which the host reports the light condition "
            "(default: %(default)s)",
        )
        self.table.add_argument(
            "--to",
            default="player@example.invalid",
            help="recipient of the report (default: %(default)s)",
        )
        self.table.add_argument(
            "--version",
            dest="host_version",
            default="sim-1",
            help="host version value handed to the placement operations (default: %(default)s)",
        )
        # The table limit of the live session whose exact figures stand beside the simulator's.
        self.live_limit = parent()
        self.live_limit.add_argument(
            "--table-limit",
            type=number,
            default=DEMO["table_limit"],
            help="largest stake on one dozen or column at the live table the figures are "
            "shown for (default: %(default)s)",
        )
        # The served host's table, from which each of its sessions starts.
        self.host_table = parent()
        self.host_table.add_argument(
            "--port", type=port, default=0, help="port on 127.0.0.1 (default: one the system picks)"
        )
        self.host_table.add_argument(
            "--speed",
            type=speed,
            default=DEFAULT_SPEED,
            help="how many times faster than real time the table's clock runs, or 'max' "
            "(default: %(default)s: a spin every few tenths of a second)",
        )
        self.host_table.add_argument(
            "--bankroll",
            type=positive,
            default=DEMO["bankroll"],
            help="balance the table's account starts each session with (default: %(default)s)",
        )
        self.host_table.add_argument(
            "--seed",
            type=int,
            default=DEMO["seed"],
            help="seed of the first session's table; each next session adds 1 "
            "(default: %(default)s)",
        )
        self.frontend = parent()
        self.frontend.add_argument(
            "--frontend",
            default=str(FRONTEND),
            help="front-end folder to copy and patch (default: host_sim/frontend)",
        )
