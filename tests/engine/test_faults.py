"""Fault sweeps: every operation that can fail is made to fail, one at a time.

A scenario is first run clean to count its operations K (host calls, and in some sweeps
the arithmetic and comparisons of the numbers handed in). Then, for N from 1 to K, it
runs again with the N-th operation raising a fresh exception. Each run must hand that
very exception object to the caller, and must not call any operation after it. No error
path may leak a reference: each failure point is repeated in rounds with the number of
objects the cycle collector tracks flat (exact, so one kept list, tuple or Counted number
shows), and the whole sweep is repeated in rounds with `sys.getallocatedblocks()` flat
(which also sees numbers and texts, but moves a little with the runtime's caches).

Long runs of one operation (10000 sessions of spins) are sampled at their ends; every
other operation is failed in turn.
"""

import gc
import io
import itertools
import json
import sys

import pytest

import Sorvane
from testkit import signatures
from testkit.support import (
    SESSION_RESULTS,
    Counted,
    FixedDate,
    assert_no_leak,
    session_table,
    tick_host_calls,
    tracked_objects,
)
from testkit.twins import PROBABILITY_LINE, SEARCH_LINE


class Injected(Exception):
    """The fault of one run; a fresh object for every run."""


class Faults:
    """Counts operations; the fail_at-th raises a fresh Injected (None: none does)."""

    def __init__(self, fail_at=None, log=False):
        self.fail_at = fail_at
        self.count = 0
        self.raised = None
        self.names = [] if log else None

    def tick(self, name, *operands, **keywords):
        self.count += 1
        if self.names is not None:
            self.names.append(name)
        if self.count == self.fail_at:
            self.raised = Injected(f"{name} failed (operation {self.count})")
            raise self.raised


def failure_points(names, long_run=1000, ends=3):
    """The operation numbers to fail: all, except inside a run of one operation longer
    than long_run, of which the first and last `ends` are kept."""
    points = []
    position = 1
    for _, run in itertools.groupby(names):
        length = len(list(run))
        span = range(position, position + length)
        if length > long_run:
            span = list(span[:ends]) + list(span[-ends:])
        points.extend(span)
        position += length
    return points


class LineCounter:
    """Stands in for sys.stdout: keeps the distinct lines and how many were written,
    so that memory stays flat across a sweep."""

    def __init__(self):
        self.lines = 0
        self.distinct = set()
        self._pending = ""

    def write(self, text):
        self._pending += text
        *done, self._pending = self._pending.split("\n")
        for line in done:
            self.lines += 1
            self.distinct.add(line)
        return len(text)

    def flush(self):
        pass


@pytest.fixture(params=["each-point", "whole-sweep"])
def sweep(request, monkeypatch, host):
    """sweep(scenario, check=None, clean_result=None, repeats=2) -> (K, failure points).

    scenario(faults) runs the operations under test; the fake host ticks the same
    faults. check(faults, error) runs after every run (error is None after the clean
    one). Every failure point is run in both halves of the fixture: in "each-point" each
    point alone 2 + 3 * repeats times, with the tracked objects flat; in "whole-sweep" the
    whole sweep 5 times, with the allocated blocks flat (skipped where the allocator does
    not count them).
    """
    current = [Faults()]
    tick_host_calls(monkeypatch, host, lambda name, *args, **kwargs: current[0].tick(name))
    out = LineCounter()

    def run_sweep(scenario, check=None, clean_result=None, repeats=2):
        # Set here, not in the fixture: pytest's capture sets sys.stdout between phases.
        monkeypatch.setattr(sys, "stdout", out)
        faults = current[0] = Faults(log=True)
        host.reset()
        result = scenario(faults)
        if clean_result is not None:
            assert result == clean_result
        if check:
            check(faults, None)
        names = faults.names
        points = failure_points(names)

        def fail(fail_at):
            faults = current[0] = Faults(fail_at)
            host.reset()
            try:
                scenario(faults)
            except Injected as error:
                where = f"operation {fail_at} ({names[fail_at - 1]})"
                # (the else branch below fails when nothing is raised)
                assert error is faults.raised, f"another exception after {where}"  # noqa: PT017
                assert faults.count == fail_at, (
                    f"{faults.count - fail_at} operations after {where}: "
                    f"{names[fail_at : faults.count]}"
                )
                if check:
                    check(faults, error)
                # Break the cycle exception - traceback - frame - faults at once: left to
                # the collector, such cycles make the block count drift.
                error.__traceback__ = faults.raised = None
            else:
                raise AssertionError(f"no error reached the caller: {names[fail_at - 1]}")

        if request.param == "whole-sweep":
            # The allocated blocks (numbers and texts too) flat over rounds of the whole
            # sweep. The runtime's caches move them by a few blocks now and then; a block
            # kept by a tenth of the error paths shows.
            assert_no_leak(
                lambda: [fail(fail_at) for fail_at in points],
                rounds=3,
                calls_per_round=1,
                warm_up=2,
                threshold=max(2, len(points) // 10),
                what="the sweep",
            )
        else:
            # The objects alive now are set aside (gc.freeze), so that counting the tracked
            # objects costs little: only those made since are counted.
            gc.collect()
            gc.freeze()
            try:
                # Every failure point alone: no object kept by its error path.
                for fail_at in points:
                    assert_no_leak(
                        lambda: fail(fail_at),  # noqa: B023 - run within this iteration
                        rounds=3,
                        calls_per_round=repeats,
                        warm_up=2,
                        threshold=1,
                        measure=tracked_objects,
                        what=f"a failure at operation {fail_at} ({names[fail_at - 1]})",
                    )
            finally:
                gc.unfreeze()
        current[0] = Faults()
        return len(names), len(points)

    run_sweep.out = out
    run_sweep.runs_per_point = 2 + 3 * 2 if request.param == "each-point" else 5
    return run_sweep


MIXED_POCKETS = [5, 0, 20, 36, 13, 0, 0, 12, 25, 1.0, None, "7", 30]


def cycling_wheel(host, pockets):
    host.handlers["spin_wheel"] = itertools.cycle(pockets).__next__


def test_simulator_wheel(sweep, host):
    def scenario(faults):
        cycling_wheel(host, MIXED_POCKETS)
        return Sorvane.Sorvane_Simulator(1, 100, 10, 100)

    assert sweep(scenario, clean_result="yes") == (22, 22)


@pytest.mark.parametrize("params", [(1, 100, 3, 100), (0.5, 100.25, 2, 60.5)])
def test_simulator_arithmetic_and_wheel(sweep, host, params):
    """Every number handed in, and every pocket, counts its operations."""

    def scenario(faults):
        pockets = itertools.cycle(MIXED_POCKETS)
        host.handlers["spin_wheel"] = lambda: Counted(next(pockets), faults)
        return Sorvane.Sorvane_Simulator(*(Counted(p, faults) for p in params))

    k, swept = sweep(scenario, clean_result="yes")
    assert k == swept and k > 100


def test_estimate_spins_across_sessions(sweep, host):
    # Wheel always 5 and goal 2: two spins per session, 20000 in all; the failure
    # points take in the first and last sessions.
    def scenario(faults):
        host.handlers["spin_wheel"] = lambda: 5
        return Sorvane.Sorvane_Percentage(1, 100, 2, 50)

    def check(faults, error):
        assert sweep.out.distinct == {PROBABILITY_LINE}

    k, swept = sweep(scenario, check, clean_result=100.0)
    assert k == 20000 and swept == 6
    # each run prints its line once, before the first session
    assert sweep.out.lines == 1 + swept * sweep.runs_per_point


def test_estimate_through_a_replaced_simulator(sweep, monkeypatch):
    """The module's Sorvane_Simulator, replaced by the host, fails in its N-th call."""
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", Sorvane.Sorvane_Simulator)  # undo

    def scenario(faults):
        def simulator(*args):
            faults.tick("Sorvane_Simulator")
            return "yes" if faults.count % 4 == 0 else "no"

        # assigned, not monkeypatched: the undo list would keep every run's simulator
        Sorvane.Sorvane_Simulator = simulator
        return Sorvane.Sorvane_Percentage(1, 100, 10, 50)

    assert sweep(scenario, clean_result=25.0, repeats=2) == (10000, 6)


def test_search_candidates_and_estimates(sweep, host):
    # Candidates 1 (eligible), 500 (above the goal), 1 (eligible again): get_base_units,
    # then 10000 one-spin sessions for each eligible candidate.
    def scenario(faults):
        host.handlers["get_base_units"] = lambda *args: [1, 500, 1]
        host.handlers["spin_wheel"] = lambda: 12
        return Sorvane.Sorvane_Optimal_Base_Unit("Casino", "T1", "USD", 100, 1, 50)

    def check(faults, error):
        assert sweep.out.distinct == {SEARCH_LINE}

    k, swept = sweep(scenario, check, clean_result=(1, 100.0))
    assert k == 1 + 2 * 10000 and swept == 1 + 6


class CountedUnits:
    """get_base_units' answer: walking it, indexing it and comparing its items count."""

    def __init__(self, values, faults):
        self.values = [Counted(v, faults) for v in values]
        self.faults = faults

    def __iter__(self):
        self.faults.tick("__iter__")
        return self._walk()

    def _walk(self):
        for value in self.values:
            self.faults.tick("__next__")
            yield value

    def __getitem__(self, index):
        self.faults.tick("__getitem__")
        return self.values[index]


def test_search_over_failing_candidates(sweep, host, monkeypatch):
    """Each step of walking, comparing and indexing the host's candidates fails in turn;
    the estimates go through a replaced simulator, so that they stay short."""
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", Sorvane.Sorvane_Simulator)  # undo

    def scenario(faults):
        host.handlers["get_base_units"] = lambda *args: CountedUnits([500, 2, 0, 1], faults)

        def simulator(*args):
            faults.tick("Sorvane_Simulator")
            return "yes" if faults.count % 2 else "no"

        Sorvane.Sorvane_Simulator = simulator
        best, percentage = Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "u", 100, 10, 50)
        return best.value, percentage

    k, swept = sweep(scenario, clean_result=(2, 50.0))
    assert swept < k


def test_failure_points_keep_every_short_run():
    names = ["a", "b", "b"] + ["s"] * 100 + ["c"] + ["s"] * 5
    assert failure_points(names, long_run=10) == [
        1,
        2,
        3,
        4,
        5,
        6,
        101,
        102,
        103,
        104,
        105,
        106,
        107,
        108,
        109,
    ]


# --- the live session --------------------------------------------------------------------

SESSION = signatures.SIGNATURES["Sorvane_Strategy"]
OPTIONS = {
    "option_menu_sorvane": "Sorvane Dozens",
    "first_dozen_bet_sorvane": "1",
    "second_dozen_bet_sorvane": 3,
}


def counted(host, name, function):
    """function, made one more operation of the fake host."""

    def operation(*args, **kwargs):
        host.call(name, *args)
        return function(*args, **kwargs)

    return operation


class SettingsFolder:
    """The per-user folder in memory: the settings file's text, and what the session
    does with it through the module's `os`, `open` and `json`. Real files would leave
    the interpreter's block count drifting across thousands of runs; this does not."""

    folder = "/appdata/Kelvora_Roulette"
    path = folder + "/form_data.txt"

    def __init__(self):
        self.text = ""

    def open(self, file, mode="r"):
        if file != self.path:
            raise FileNotFoundError(2, "No such file or directory", file)
        if mode == "w":
            self.text = ""
            return io.StringIO()
        return io.StringIO(self.text)

    def getsize(self, file):
        if file != self.path:
            raise FileNotFoundError(2, "No such file or directory", file)
        return len(self.text.encode())

    def makedirs(self, name, exist_ok=False):
        if name != self.folder or not exist_ok:
            raise AssertionError(f"makedirs({name!r}, exist_ok={exist_ok!r})")


@pytest.fixture
def session_namespace(host, monkeypatch):
    """The module's clock, date, os, json, open, int, range, len and settings functions,
    each call of which is one operation of the fake host. Returns the settings folder."""
    import json as real_json
    import posixpath
    import types

    from testkit.fakes import fakeclock

    class Clock(fakeclock.FakeTime):
        def time(self):
            host.call("time")
            return super().time()

    class Today:
        now = staticmethod(counted(host, "now", FixedDate.now))

    settings = SettingsFolder()
    environ = {"APPDATA": "/appdata"}
    fake_os = types.SimpleNamespace(
        environ=types.SimpleNamespace(get=counted(host, "environ.get", environ.get)),
        path=types.SimpleNamespace(
            join=counted(host, "path.join", posixpath.join),
            getsize=counted(host, "path.getsize", settings.getsize),
        ),
        makedirs=counted(host, "makedirs", settings.makedirs),
    )
    for name, value in {
        "time": Clock(),
        "datetime": Today,
        "os": fake_os,
        "json": types.SimpleNamespace(load=counted(host, "json.load", real_json.load)),
        "open": counted(host, "open", settings.open),
        "int": counted(host, "int", int),
        "range": counted(host, "range", range),
        "len": counted(host, "len", len),
        "read_data_from_file": counted(host, "read_data_from_file", Sorvane.read_data_from_file),
        "process_data": counted(host, "process_data", Sorvane.process_data),
    }.items():
        monkeypatch.setattr(Sorvane, name, value, raising=False)
    return settings


@pytest.mark.parametrize("numbers", ["plain", "counted"])
@pytest.mark.parametrize("number", [0, ("Sorvane Columns", 1, 2)], ids=["from-file", "given"])
def test_live_session(sweep, host, session_namespace, numbers, number):
    settings = session_namespace
    options = json.dumps(OPTIONS)
    results = SESSION_RESULTS["Sorvane Dozens" if number == 0 else number[0]]

    def scenario(faults):
        settings.text = options
        session_table(host, results)
        limits = (1, 100, 3, 50)  # base_unit, initial_balance, goal, max_loss
        if numbers == "counted":
            limits = tuple(Counted(value, faults) for value in limits)
        limits = dict(zip(signatures.SIMULATION, limits, strict=True))
        return Sorvane.Sorvane_Strategy(*SESSION.arguments(**limits, number=number))

    def check(faults, error):
        names = host.names()
        # The file is emptied only by its own open, and only when that open succeeded.
        emptied = any(call[:2] == ("open", (settings.path, "w")) for call in host.calls)
        assert (settings.text == "") == emptied
        if error is None:
            chart_ops = [n for n in names if n in {"update_graph", "keep_alive", "run"}]
            assert [n for n in names if n.startswith(("save", "send"))] + chart_ops[-1:] == [
                "save_balance",
                "save_balance",
                "save_data",
                "send_email",
                "run",
            ]
            outcome = [args for name, args, _ in host.calls if name == "send_email"][0][3]
            assert outcome == "Won"
            assert names.count("result_check") == len(results)

    k, swept = sweep(scenario, check)
    assert k == swept
