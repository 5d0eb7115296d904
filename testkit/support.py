"""What the tests share: scripted answers, a fixed date, the fake table, the leak
check, numbers that count or log their operations, and small runtime probes."""

import array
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


def traced_blocks(snapshot=None):
    """The blocks allocated since tracing started and still held, but those allocated by
    the test runner's own threads."""
    snapshot = snapshot or tracemalloc.take_snapshot()
    return len(snapshot.filter_traces(RUNNER_THREADS).traces)


def _grown_at(before, after, top=5):
    """Where the blocks held at `after` but not at `before` were allocated: the places with
    most (a tracemalloc snapshot diff), for the report of a failed check."""
    stats = after.filter_traces(RUNNER_THREADS).compare_to(
        before.filter_traces(RUNNER_THREADS), "lineno"
    )
    stats.sort(key=lambda stat: stat.count_diff, reverse=True)
    return [
        f"{stat.traceback[0].filename}:{stat.traceback[0].lineno} ({stat.count_diff:+d})"
        for stat in stats[:top]
        if stat.count_diff > 0
    ]


def leak_calls(calls):
    """The calls of a leak check's round: `calls`, or at most SORVANE_LEAK_CALLS where that is
    set (the Windows stage, where each call costs many times more). A leak of one block a
    call shows at any number of calls: the check's threshold follows the calls."""
    cap = os.environ.get("SORVANE_LEAK_CALLS")
    return min(calls, int(cap)) if cap else calls


def _nothing():
    pass


def assert_no_leak(
    function,
    rounds=4,
    calls_per_round=100,
    *,
    control=_nothing,
    threshold=None,
    warm_up=None,
    measure=sys.getallocatedblocks,
    what="the calls",
):
    """Repeats `function` in rounds after a warm-up, each round after a control round of as
    many calls of `control`, and flags a leak only when in every round the calls leave at
    least `threshold` more of `measure` than the control round before them left.

    `control` does what `function` does but for the code under test (the same writes, a
    plain-Python stand-in called with the same arguments; by default nothing): what the
    test's own work and the runtime's caches leave, it leaves too. The threshold defaults
    to nine tenths of the calls of a round (leak_calls(calls_per_round)): a leak of one
    block in every call adds the calls, less what the runtime's caches give back meanwhile
    (a few blocks in a round of file writes); it adds them in every round, the
    runtime's caches now and then. The warm-up (caches, interned names, lazy imports)
    defaults to calls_per_round calls of each, however few the rounds' calls are. Measured
    by blocks (the default), the blocks are those tracemalloc traces, but the test
    runner's threads' (which allocate as they please while the calls run), and a failure
    names where the blocks held at the end were allocated. Where
    sys.getallocatedblocks() reads 0 (the runtime's allocator replaced by malloc, as in
    the sanitizer stage) the runtime's counts cannot be trusted to move with the objects
    and the check skips the test.
    """
    if measure is sys.getallocatedblocks and sys.getallocatedblocks() == 0:
        pytest.skip(
            "sys.getallocatedblocks() reads 0 under this allocator "
            "(PYTHONMALLOC=malloc): allocated blocks cannot be compared"
        )
    calls = leak_calls(calls_per_round)
    if threshold is None:
        threshold = calls - calls // 10
    by_blocks = measure is sys.getallocatedblocks
    # Allocated up front, in arrays: an int kept in a list would be a block of its own.
    excess, readings = array.array("q", [0] * rounds), array.array("q", [0] * 3)
    tracing = by_blocks and not tracemalloc.is_tracing()
    if tracing:
        # Before the warm-up: a cache that replaces its blocks as it goes would otherwise
        # add to the traced blocks in the first rounds, until none it held untraced is left.
        tracemalloc.start()
    try:
        for _ in range(calls_per_round if warm_up is None else warm_up):
            control()
            function()
        reading = traced_blocks if by_blocks else measure
        gc.collect()
        # The blocks held before the first round, for the report (kept from here on: every
        # reading counts them alike).
        first = tracemalloc.take_snapshot() if by_blocks else None
        indices = iter(range(rounds))  # (the iterator too is held by then)
        reading()  # once for its own caches (the filters' patterns), which the first fills
        readings[0] = reading()
        for index in indices:
            for _ in range(calls):
                control()
            gc.collect()
            readings[1] = reading()
            for _ in range(calls):
                function()
            gc.collect()
            readings[2] = reading()
            excess[index] = (readings[2] - readings[1]) - (readings[1] - readings[0])
            readings[0] = readings[2]
        where = _grown_at(first, tracemalloc.take_snapshot()) if by_blocks else []
    finally:
        if tracing:
            tracemalloc.stop()
    counted = "the traced blocks" if by_blocks else measure.__name__
    assert not all(delta >= threshold for delta in excess), (
        f"{counted} grew in every round of {calls} runs of {what} by {threshold} or more "
        f"beyond {calls} runs of the control ({getattr(control, '__name__', 'control')}): "
        f"by {list(excess)}"
        + (f"; the blocks held since the first round were allocated at {where}" if where else "")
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


def typed(value):
    """The value with the type of every number spelled out, so that 2 and 2.0 differ."""
    if isinstance(value, (list, tuple)):
        return type(value)(typed(item) for item in value)
    if isinstance(value, dict):
        return {key: typed(item) for key, item in value.items()}
    if isinstance(value, (int, float)):
        return (type(value).__name__, value)
    return value
