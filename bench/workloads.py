"""What the benchmark runs, shared by its timing (bench_estimate.py) and its instruction
counts under callgrind (count_instructions.py).

Every workload starts from the same point each time it runs: the host wheel and the
realistic `randint(0, 36)` wheel are seeded, the nearly free wheel (the bound __next__ of an itertools.cycle over a fixed pseudo-random pocket
sequence) starts at the head of its sequence, so that a run makes the same wheel calls as
the run that counted them.
"""

import contextlib
import io
import itertools
import os
import random
import sys
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

MAIN = (1, 100, 10, 50)  # base unit, bankroll, goal, max loss
# The grid of the engine-cost target: base units 0.1, 1 and 5 (0.1 gives stakes that are no
# multiples of 1/4, which the rounding has to work on), bankrolls 100 to 10000, goals 10 to
# 1000, max loss half the bankroll. Points whose estimate takes more than about 5 million
# spins (a goal of 1000 base units and more) are left out: a run of them lasts seconds.
GRID = (
    (0.1, 100, 10, 50),
    (0.1, 100, 100, 50),
    (0.1, 1000, 10, 500),
    (0.1, 10000, 10, 5000),
    (1, 100, 10, 50),
    (1, 100, 1000, 50),
    (1, 1000, 100, 500),
    (1, 10000, 10, 5000),
    (1, 10000, 100, 5000),
    (5, 100, 10, 50),
    (5, 1000, 100, 500),
    (5, 10000, 1000, 5000),
)
CANDIDATES = [1, 2, 3, 4, 5, 6, 7, 8]  # all eligible for (100, 10, 50)
SEED = 20240601
POCKETS = 1_000_003  # length of the nearly free wheel's sequence

# The live session on the free host: (base unit, bankroll, goal, max loss). Long sessions
# (about 1500 spins), so that set-up and report weigh little in the cost per spin.
LIVE_SESSIONS = ((1, 10000, 1000, 5000), (0.1, 1000, 100, 500))


def point_name(point):
    return "(" + ", ".join(str(x) for x in point) + ")"


def default_module_dir():
    return os.environ.get("SORVANE_MODULE_DIR", str(ROOT / "build" / "py3.12" / "modules"))


def load(module_dir, probe_dir=None):
    """The built modules, the simulated host's Percentages and the plain-Python versions."""
    probe_dir = probe_dir or str(Path(module_dir).parent / "test_modules")
    for folder in (probe_dir, module_dir, str(ROOT / "host_sim" / "modules")):
        if folder not in sys.path:
            sys.path.insert(0, folder)
    import Percentages
    import Sorvane
    import _sorvane_probe
    from bench import pure_python

    pure_python.bind(Percentages)
    return types.SimpleNamespace(
        Sorvane=Sorvane,
        Percentages=Percentages,
        pure_python=pure_python,
        probe=_sorvane_probe,
        module_dir=module_dir,
    )


_pockets = None


def pockets():
    global _pockets
    if _pockets is None:
        _pockets = [b % 37 for b in random.Random(SEED).randbytes(POCKETS)]
    return _pockets


def quiet():
    """Progress lines of the module go to a string buffer."""
    return contextlib.redirect_stdout(io.StringIO())


_randint_rng = random.Random()


def randint_wheel():
    """The realistic wheel: a module-level function drawing `randint(0, 36)`, as a host
    would most plainly write it (about three times the cost of the simulated host's)."""
    return _randint_rng.randint(0, 36)


class Wheels:
    """Installs a wheel as Percentages.spin_wheel, starting from the same point each time."""

    def __init__(self, percentages):
        self.percentages = percentages
        self.host_wheel = percentages.spin_wheel

    def host(self):
        self.percentages.spin_wheel = self.host_wheel
        self.percentages.seed(SEED)
        return self.host_wheel

    def randint(self):
        self.percentages.spin_wheel = randint_wheel
        _randint_rng.seed(SEED)
        return randint_wheel

    def free(self):
        wheel = itertools.cycle(pockets()).__next__
        self.percentages.spin_wheel = wheel
        return wheel

    def count_calls(self, install, function, *args):
        """Wheel calls that function(*args) makes, and its result, on a fresh wheel."""
        wheel = install()
        calls = 0

        def counting():
            nonlocal calls
            calls += 1
            return wheel()

        self.percentages.spin_wheel = counting
        try:
            with quiet():
                result = function(*args)
        finally:
            install()
        return calls, result


@contextlib.contextmanager
def base_units(sorvane, candidates):
    """Rotamat.get_base_units answers `candidates` for the search."""
    saved = sorvane.Rotamat
    sorvane.Rotamat = types.SimpleNamespace(
        get_base_units=lambda casino, table, currency: list(candidates)
    )
    try:
        yield
    finally:
        sorvane.Rotamat = saved


def search(sorvane, point):
    _, initial_balance, goal, max_loss = point
    return sorvane.Sorvane_Optimal_Base_Unit(
        "casino", "table", "currency", initial_balance, goal, max_loss
    )


def estimates(sorvane, point):
    _, initial_balance, goal, max_loss = point
    for base_unit in CANDIDATES:
        sorvane.Sorvane_Percentage(base_unit, initial_balance, goal, max_loss)


# ---- the live session on a free host -------------------------------------------------


class FreeTime:
    """A `time` whose clock stands still and whose sleep returns at once."""

    @staticmethod
    def time():
        return 1000.0

    @staticmethod
    def sleep(seconds):
        return None


def free_host(results):
    """A `Rotamat` whose operations do nothing but answer: the table always open, bets the
    "Old way" with one chip per position, the wheel's numbers from `results` (a callable)."""
    host = types.ModuleType("Rotamat")
    limits = [1, 5, 10, 25, 50, 10**9]

    def nothing(*args, **kwargs):
        return None

    for name in (
        "mute",
        "speak_message",
        "click_at_base_unit",
        "click_on_twelve",
        "click_on_column",
        "click_at_double",
        "save_balance",
        "save_data",
        "send_email",
    ):
        setattr(host, name, nothing)
    host.max_bets = lambda casino, table: limits
    host.is_light = lambda casino, table: False
    host.can_I_bet = lambda casino, table: True
    host.bet_time_closed = lambda casino, table: True
    host.optimize_bet_placement = lambda casino, table, currency, n, amount, version: "Old way"
    host.find_best_combination = lambda casino, table, currency, amount, version: {amount: 1}
    host.result_check = lambda casino, table, n: results()
    host.format_time = lambda seconds: "0 s"
    return host


def recording_host(results, placement):
    """A `Rotamat` and a `Live_Graph` that record every call with its arguments, in one
    trace; the placement is "Old way" or an optimized plan (bets, doubles)."""
    trace = []
    wheel = free_host(results)

    def recorder(name, answer):
        def operation(*args, **kwargs):
            trace.append((name, args, kwargs))
            return answer(*args, **kwargs)

        return operation

    host = types.ModuleType("Rotamat")
    for name, value in vars(wheel).items():
        if callable(value) and not name.startswith("__"):
            setattr(host, name, recorder(name, value))
    host.optimize_bet_placement = recorder("optimize_bet_placement", lambda *args: placement)

    class LiveGraph:
        def __init__(self, *args):
            trace.append(("LiveGraph", args, {}))

        def update_graph(self, strategy, xs, ys, stake):
            trace.append(("update_graph", (strategy, list(xs), list(ys), stake), {}))

        def keep_alive(self):
            trace.append(("keep_alive", (), {}))

        def run(self):
            trace.append(("run", (), {}))

    class RecordingTime:
        @staticmethod
        def time():
            return 1000.0

        @staticmethod
        def sleep(seconds):
            trace.append(("sleep", (seconds,), {}))

    return host, types.SimpleNamespace(LiveGraph=LiveGraph), RecordingTime, trace


class LiveSessions:
    """Sorvane_Strategy and its plain-Python twin, on the same host and the same wheel."""

    def __init__(self, modules):
        from bench import live_session_twin

        self.sorvane = modules.Sorvane
        self.twin = live_session_twin
        from testkit import support

        self.sender = support.built_sender(modules.module_dir)

    def install(self, rotamat, live_graph, time_module):
        sorvane = self.sorvane
        sorvane.Rotamat, sorvane.Live_Graph, sorvane.time = rotamat, live_graph, time_module
        self.twin.bind(
            rotamat,
            live_graph,
            time_module,
            sorvane.datetime,
            sorvane.read_data_from_file,
            sorvane.process_data,
            self.sender,
        )

    def saved(self):
        s = self.sorvane
        return s.Rotamat, s.Live_Graph, s.time

    @staticmethod
    def arguments(point, live_stats=False, option="Sorvane Dozens", casino="Casino_x"):
        base_unit, initial_balance, goal, max_loss = point
        return (
            casino,
            "table-7",
            "USD",
            base_unit,
            initial_balance,
            goal,
            max_loss,
            [option, 1, 3],
            "player@example.org",
            "v2",
            live_stats,
        )

    def function(self, which):
        return self.sorvane.Sorvane_Strategy if which == "native" else self.twin.Sorvane_Strategy

    def free(self, which, point):
        """(the session as a callable of no arguments, the number of spins it settles)."""
        spins = 0

        def counting():
            nonlocal spins
            spins += 1
            return wheel()

        saved = self.saved()
        wheel = itertools.cycle(pockets()).__next__
        self.install(free_host(counting), types.SimpleNamespace(), FreeTime)
        try:
            self.function(which)(*self.arguments(point))
        finally:
            self.install(*saved)

        def session():
            nonlocal wheel
            wheel = itertools.cycle(pockets()).__next__
            host = free_host(wheel)
            before = self.saved()
            self.install(host, types.SimpleNamespace(), FreeTime)
            try:
                self.function(which)(*self.arguments(point))
            finally:
                self.install(*before)

        return session, spins

    def traces_differ(self):
        """The first case in which the twin's trace of host calls differs from the native
        session's, or None: both placements, chart on and off, dozens and columns."""
        cases = [
            ((1, 100, 10, 50), "Old way", False, "Sorvane Dozens", "Casino_x"),
            ((0.1, 100, 10, 50), "Old way", True, "Sorvane Columns", "Casino_x"),
            ((1, 100, 10, 50), ([5, 0, 1], [0, 2, 0]), True, "Sorvane Dozens", "Stake_us"),
            ((0.5, 100.456, 10, 50), ([1, 2], [1, 0]), False, "Sorvane Dozens", "Casino_x"),
        ]
        saved = self.saved()
        try:
            for point, placement, live_stats, option, casino in cases:
                traces = []
                for which in ("native", "twin"):
                    wheel = itertools.cycle(pockets()).__next__
                    rotamat, live_graph, time_module, trace = recording_host(wheel, placement)
                    self.install(rotamat, live_graph, time_module)
                    self.function(which)(*self.arguments(point, live_stats, option, casino))
                    traces.append(trace)
                if repr(traces[0]) != repr(traces[1]):  # 101 and 101.0 differ
                    return point, placement, live_stats, option, casino
        finally:
            self.install(*saved)
        return None
