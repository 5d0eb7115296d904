"""What the tests share: scripted answers, a fixed date, the fake table, the leak
check, numbers that count or log their operations, and small runtime probes."""

import datetime as real_datetime
import gc
import os
import re
import sys
import tracemalloc
from pathlib import Path

import pytest

# Seconds: a bound against a hang only, far above what any wait of the tests takes, also
# on a loaded machine of 2 cores and under wine, where a served session takes a minute.
LONG_TIMEOUT = 300
# The same for a child that does the work of many: builds a wheel or a frozen program, runs
# a whole command of many sessions or a benchmark, or a pytest run of a group of cases.
LONG_RUN_TIMEOUT = 1200


# --- scripted answers, a fixed date, the fake table -----------------------------------------


class Stop(Exception):
    """Raised by a scripted host operation whose answers ran out: it ends a session."""


def script(*values, then=Stop):
    """A handler answering the values in turn, then raising `then` (a class or an object)."""
    answers = iter(values)

    def handler(*args, **kwargs):
        for value in answers:
            return value
        raise then() if isinstance(then, type) else then

    return handler


class FixedDate:
    """The module's `datetime` in place of the class: now() is a fixed moment (the session
    dates its record 07/03/2025)."""

    @staticmethod
    def now():
        return real_datetime.datetime(2025, 3, 7, 23, 59, 30)


def old_way_for_two(casino, table, currency, positions, amount, version):
    """A placement answer: the "Old way" for the first stake (2), else chips and doubles."""
    return "Old way" if amount == 2 else ([1, 0, 2], [0, 1, 0])


def fake_table(host, **handlers):
    """An open table with a limit of 100 per position; bets go the "Old way", one chip of
    the amount per position; `handlers` replace or add answers."""
    host.handlers.update(
        {
            "max_bets": lambda casino, table: [1, 5, 10, 25, 50, 100],
            "is_light": lambda casino, table: False,
            "can_I_bet": lambda casino, table: True,
            "bet_time_closed": lambda casino, table: True,
            "optimize_bet_placement": lambda *args: "Old way",
            "find_best_combination": lambda casino, table, currency, amount, version: {amount: 1},
            "format_time": lambda seconds: f"{seconds} s",
        }
    )
    host.handlers.update(handlers)
    return host


# One session (base unit 1, balance 100, goal 3, dozens 1 and 3 or columns 1 and 2): a
# loss, a win settled in a pass that placed no bet, a bet whose spin is not settled, then
# losses and wins until the goal: 98, 101.0, 99.0, 97.0, 91.0, 100.0, 98.0, 92.0, 101.0,
# 99.0, 102.0, 100.0, 103.0 "Won".
# Bytes that the locale encoding in force cannot decode, whichever it is here: continuation
# bytes without a lead byte (not UTF-8) that cp1252 leaves undefined (the Windows default).
UNDECODABLE = b"\x81\x8d\x8f\x90\x9d"

SESSION_RESULTS = {
    "Sorvane Dozens": [20, 5, 0, 36, 13, 1, 12, 5],
    "Sorvane Columns": [3, 1, 0, 34, 6, 4, 7, 2],
}


def session_table(host, results):
    """The fake table's answers for that session (the light condition on for two polls,
    one pass in which betting stays closed, the "Old way" for the first stake), with
    fresh answers at each call."""
    answers = {
        "is_light": iter([True, True, False]),
        "can_I_bet": iter([True, True, False, True]),  # then always True
        "bet_time_closed": iter([True, True, False]),  # then always True
        "result_check": iter(results),
    }
    return fake_table(
        host,
        is_light=lambda *args: next(answers["is_light"]),
        can_I_bet=lambda *args: next(answers["can_I_bet"], True),
        bet_time_closed=lambda *args: next(answers["bet_time_closed"], True),
        optimize_bet_placement=old_way_for_two,
        result_check=lambda *args: next(answers["result_check"]),
    )


def tick_host_calls(monkeypatch, host, tick):
    """Every call of the fake host runs tick(name, *args, **kwargs) before it is answered."""
    answer = type(host).call

    def call(name, *args, **kwargs):
        tick(name, *args, **kwargs)
        return answer(host, name, *args, **kwargs)

    monkeypatch.setattr(host, "call", call)


# --- output and the runtime's own answers ---------------------------------------------------


class Discard:
    """Stands in for sys.stdout where capturing the lines would grow memory."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def on_disk(text):
    """The bytes that writing `text` in text mode leaves on this platform."""
    return text.replace("\n", os.linesep).encode()


def runtime_error(action):
    """(type, message) of the error that `action` raises: the runtime's own wording."""
    try:
        action()
    except Exception as error:  # noqa: BLE001 - the error is the answer
        return type(error), str(error)
    raise AssertionError("expected an error")


# --- the leak check ---------------------------------------------------------------------------


def tracked_objects():
    """The number of objects the cycle collector tracks (containers and instances: lists,
    tuples, dicts, Counted numbers), frozen ones aside. Unlike the allocated blocks it does
    not move with the runtime's caches, so one object kept by a single call shows; it also
    counts under any allocator."""
    return len(gc.get_objects())


# Code of the test runner's own threads (pytest-xdist's channel to its controller, which
# receives the next tests while one runs): what it allocates meanwhile is not the calls'.
RUNNER_THREADS = [
    tracemalloc.Filter(False, "*/execnet/*"),
    tracemalloc.Filter(False, "*/xdist/*"),
    tracemalloc.Filter(False, tracemalloc.__file__),
]


def traced_blocks():
    """The blocks allocated since tracing started and still held, but those allocated by
    the test runner's own threads."""
    return len(tracemalloc.take_snapshot().filter_traces(RUNNER_THREADS).traces)


def _grown_at():
    """Where the blocks traced now were allocated, the 3 places with most (for a report)."""
    stats = tracemalloc.take_snapshot().filter_traces(RUNNER_THREADS).statistics("lineno")
    return [
        f"{stat.traceback[0].filename}:{stat.traceback[0].lineno} ({stat.count})"
        for stat in stats[:3]
    ]


def assert_no_leak(
    function,
    rounds=4,
    calls_per_round=100,
    per_call=0.1,
    *,
    threshold=None,
    warm_up=None,
    measure=sys.getallocatedblocks,
    what="the calls",
):
    """Repeats `function` in rounds after a warm-up and flags a leak only when every round
    ends with at least `threshold` more of `measure` than the round before.

    The threshold defaults to a leak of one object in every 1 / per_call calls; the
    runtime's caches drift by a block now and then, a real leak shows in every round. The
    warm-up (caches, interned names, lazy imports) defaults to one round. Where
    sys.getallocatedblocks() reads 0 (the runtime's allocator replaced by malloc, as in the
    sanitizer stage) a check by blocks cannot see anything and skips the test.
    """
    if measure is sys.getallocatedblocks and sys.getallocatedblocks() == 0:
        pytest.skip(
            "sys.getallocatedblocks() reads 0 under this allocator "
            "(PYTHONMALLOC=malloc): allocated blocks cannot be compared"
        )
    if threshold is None:
        threshold = max(1, int(calls_per_round * per_call))
    for _ in range(calls_per_round if warm_up is None else warm_up):
        function()
    counts = [0] * (rounds + 1)  # allocated up front; each stored count is one block itself
    # The blocks of this process, but those of the test runner's threads, which allocate
    # as they please while the calls run (and more so on a busy machine).
    by_blocks = measure is sys.getallocatedblocks
    tracing = by_blocks and not tracemalloc.is_tracing()
    if tracing:
        tracemalloc.start()
    try:
        reading = traced_blocks if by_blocks else measure
        gc.collect()
        counts[0] = reading()
        for index in range(1, rounds + 1):
            for _ in range(calls_per_round):
                function()
            gc.collect()
            counts[index] = reading()
        where = _grown_at() if by_blocks else []
    finally:
        if tracing:
            tracemalloc.stop()
    growth = [after - before - by_blocks for before, after in zip(counts, counts[1:], strict=False)]
    assert not all(delta >= threshold for delta in growth), (
        f"{measure.__name__} grew every round of {calls_per_round} runs of {what}: {growth}"
        + (f"; most held blocks allocated at {where}" if where else "")
    )


def raising(function, *exceptions):
    """Wraps a call that is expected to raise one of the exceptions."""

    def call():
        try:
            function()
        except exceptions:
            return
        raise AssertionError("expected an exception")

    return call


# --- numbers that count or log every operation they take part in -----------------------------


class OperationLog:
    """The operations seen, in order: (name, the operands' reprs)."""

    def __init__(self):
        self.entries = []

    def tick(self, name, *operands, **keywords):
        self.entries.append(
            (
                name,
                tuple(map(repr, operands))
                + tuple(f"{key}={value!r}" for key, value in keywords.items()),
            )
        )


class Counted:
    """A number whose every operation first ticks `faults` (anything with a
    tick(name, *operands) method: a fault injector, an OperationLog), with the operands in
    the order the operation received them (itself first).

    Results of arithmetic are Counted again, so that a whole session runs on them; results
    of comparisons are plain. Not an int or a float: the native fast path never takes one.
    """

    __slots__ = ("value", "faults")

    def __init__(self, value, faults):
        self.value = value
        self.faults = faults

    def __repr__(self):
        return f"Counted({self.value!r})"

    def __hash__(self):
        return hash(self.value)


def _plain(x):
    return x.value if isinstance(x, Counted) else x


def _counted_operation(name, function, wrap):
    def operation(self, *others):
        self.faults.tick(name, self, *others)
        result = function(self.value, *map(_plain, others))
        if result is NotImplemented or not wrap:
            return result
        return Counted(result, self.faults)

    operation.__name__ = name
    return operation


for _name, _function in {
    "__add__": lambda a, b: a + b,
    "__radd__": lambda a, b: b + a,
    "__sub__": lambda a, b: a - b,
    "__rsub__": lambda a, b: b - a,
    "__mul__": lambda a, b: a * b,
    "__rmul__": lambda a, b: b * a,
    "__truediv__": lambda a, b: a / b,
    "__rtruediv__": lambda a, b: b / a,
    "__pow__": lambda a, b, m=None: pow(a, b, m),
    "__rpow__": lambda a, b, m=None: pow(b, a, m),
    "__round__": lambda a, n=None: round(a, n),
}.items():
    setattr(Counted, _name, _counted_operation(_name, _function, wrap=True))
for _name, _function in {
    "__lt__": lambda a, b: a < b,
    "__le__": lambda a, b: a <= b,
    "__gt__": lambda a, b: a > b,
    "__ge__": lambda a, b: a >= b,
    "__eq__": lambda a, b: a == b,
    "__ne__": lambda a, b: a != b,
    "__bool__": bool,
}.items():
    setattr(Counted, _name, _counted_operation(_name, _function, wrap=False))
del _name, _function


# --- the build ------------------------------------------------------------------------------


def built_sender(module_dir):
    """The report sender address a build folder's modules were configured with (its
    CMakeCache.txt), else the default one (an installed wheel built without the setting)."""
    cache = Path(module_dir).parent / "CMakeCache.txt"
    if cache.exists():
        found = re.search(r"^SORVANE_REPORT_SENDER:STRING=(.*)$", cache.read_text(), re.M)
        if found:
            return found.group(1)
    return "reports@sorvane.invalid"


# --- help() ---------------------------------------------------------------------------------


def help_lines(text):
    """The lines of a plain help() text, stripped, with each function's heading on one line:
    pydoc from 3.13 on breaks a long signature into one parameter per line."""
    lines, heading = [], None
    for line in (raw.strip() for raw in text.splitlines()):
        if heading is not None:
            heading.append(line)
            if line.startswith(")"):
                lines.append(heading[0] + ", ".join(p.rstrip(",") for p in heading[1:-1]) + line)
                heading = None
        elif re.fullmatch(r"\w+\(", line):
            heading = [line]
        else:
            lines.append(line)
    return lines
