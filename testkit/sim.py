"""The simulated host as the tests drive it in this process: its modules under private
names, one live session of the built strategy on the virtual table, and the check that a
session's stated reason agrees with its figures."""

import importlib.util
import re

import Sorvane
from testkit.paths import ROOT

SIM_MODULES = ROOT / "host_sim" / "modules"


def load_sim(name):
    """A module of host_sim/modules under a private name: in this process the
    names Rotamat and Live_Graph belong to the scripted fakes."""
    spec = importlib.util.spec_from_file_location(f"sim_{name}", SIM_MODULES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def live_session(folder, params, table_limit, wheel=None, seed=None):
    """One session of the built Sorvane_Strategy on the virtual table (dozens 1 and 3),
    with the host's Rotamat under a private name: a host_sim.session.LiveSession."""
    from host_sim.clock import VirtualClock
    from host_sim.session import play_live
    from host_sim.table import VirtualTable

    u, initial, goal, max_loss = params
    rotamat = load_sim("Rotamat")
    clock = VirtualClock(start=1_700_000_000)
    table = VirtualTable(
        clock,
        folder,
        bankroll=initial,
        dozen_limit=table_limit,
        seed=seed,
        echo=lambda line: None,
        session={"max_loss": max_loss},
    )
    if wheel is not None:
        table.rng = wheel
    return play_live(
        Sorvane,
        table,
        clock,
        rotamat=rotamat,
        currency="USD",
        base_unit=u,
        bankroll=initial,
        goal=goal,
        max_loss=max_loss,
        bets=["Sorvane Dozens", 1, 3],
        to="player@example.invalid",
        host_version="v1",
        live_stats=False,
        swaps=[("Rotamat", rotamat)],
    )


def figures(text):
    return [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?", text)]


def claim_holds(result, given, balance, reason):
    """The reason's figures say what its outcome means, and agree with the session's values."""
    nums = figures(reason)
    if result == "Won":
        return nums[0] == balance and balance >= given.target == nums[1]
    if result == "Lost":
        stake, shown, floor = nums[:3]
        return shown == balance and floor == given.floor and balance - stake < floor
    if result == "Table Limit":
        one, limit = nums[:2]
        return limit == given.table_limit and one > limit
    three = 3 * nums[2]
    return balance < given.floor + three and (
        balance - nums[-1] >= given.floor or balance == given.initial_balance
    )


def run_cli(argv, capsys):
    """(exit status, stdout, stderr) of `python -m host_sim ARGV` run in this process."""
    from host_sim import cli

    try:
        code = cli.main(argv)
    except SystemExit as e:
        code = e.code
    out, err = capsys.readouterr()
    return code, out, err
