"""Bad input for every public function: the runtime's answer, never a crash, never a hang.

Each case runs in a child process (a fork of the test process) with a time limit. Where
os.fork is missing (Windows), tests/common/test_bad_input_groups.py runs each test function of this
file in a pytest process of its own (SORVANE_CASES_IN_PROCESS=1), and there each case runs
in that process, the module's namespace restored after it. The
child calls the module's function and its plain-Python twin (testkit/twins.py, reading the
names it looks up from the module) on the same input, with the same scripted host, and
reports both outcomes: the value returned (type and repr) or the exception raised (type
and message), the lines printed and the host calls made. The two must agree. A child
that dies by a signal (or, under the sanitizers, exits with their error status) or
outlives the limit fails its case.
"""

import contextlib
import io
import itertools
import math
import os
import pickle
import re
import select
import signal
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

import Sorvane
from testkit.fakes import fakeclock
from testkit import signatures, twins
from testkit.paths import built_sender
from testkit.fakes.fakehost import HOST
from testkit.support import UNDECODABLE, FixedDate, fake_table, old_way_for_two

# Set by tests/common/test_bad_input_groups.py for the pytest process that runs one group.
IN_PROCESS = os.environ.get("SORVANE_CASES_IN_PROCESS") == "1"

pytestmark = [
    pytest.mark.skipif(
        not hasattr(os, "fork") and not IN_PROCESS,
        reason="no os.fork: the case runs in its group's process (test_bad_input_groups.py)",
    ),
    # A pytest-xdist worker keeps a thread that waits on its channel to the controller.
    # The child of a case runs the case on its main thread alone and leaves by os._exit,
    # never touching what that thread holds, so the runtime's caution does not apply.
    pytest.mark.filterwarnings(
        "ignore:This process .* is multi-threaded, use of fork:DeprecationWarning"
    ),
]

TIME_LIMIT = 120  # seconds for one case: a guard against hangs, far above any case's need
# The twins with the names the module's functions look up read from the module itself, so
# that what a case replaces there (the simulator, the settings functions) reaches both.
TWINS = twins.Twins(Sorvane, REPORT_SENDER=built_sender())


class Opaque:
    """An object with no numeric methods, whose repr is stable across processes."""

    def __repr__(self):
        return "Opaque()"


# Values of the wrong kind or at the edges, for every numeric parameter.
BAD_NUMBERS = {
    "None": None,
    "str": "100",
    "list": [1],
    "dict": {"a": 1},
    "object": Opaque(),
    "nan": math.nan,
    "inf": math.inf,
    "-inf": -math.inf,
    "huge": 10**400,
    "-huge": -(10**400),
    "negative": -1,
    "zero": 0,
    "zero-float": 0.0,
    "Fraction": Fraction(1, 2),
    "Decimal": Decimal("0.5"),
    "Decimal-nan": Decimal("NaN"),
    "True": True,
    "False": False,
}

# A wheel that ends every session within a few spins: one win, then losses until the
# loss limit stops it. 5 wins, 0 loses.
POCKETS = [5, 0, 0, 0, 0, 0]
SIMULATOR_DEFAULTS = signatures.SIGNATURES["Sorvane_Simulator"].arguments()
SEARCH_DEFAULTS = signatures.SIGNATURES["Sorvane_Optimal_Base_Unit"].arguments()


# --- running a case in a child ------------------------------------------------------------


def outcome(call):
    """What a call gave, in a form that can be compared and pickled."""
    out = io.StringIO()
    HOST.reset()
    HOST.handlers["spin_wheel"] = itertools.cycle(POCKETS).__next__
    try:
        with contextlib.redirect_stdout(out):
            result = call()
    except Exception as error:  # noqa: BLE001 - every error is part of the outcome
        got = ("raises", f"{type(error).__module__}.{type(error).__qualname__}", str(error))
    else:
        got = ("returns", type(result).__qualname__, repr(result))
    return got, out.getvalue().splitlines(), HOST.names()


def in_process(function):
    """Runs function() here; returns its result through pickle, as a child would, with
    what it replaced in the modules' namespaces put back."""
    namespaces = [vars(Sorvane), vars(sys.modules["Add_strategy_Sorvane"])]
    saved = [dict(namespace) for namespace in namespaces]
    try:
        return pickle.loads(pickle.dumps(function()))
    finally:
        for namespace, before in zip(namespaces, saved, strict=True):
            for name in namespace.keys() - before.keys():
                del namespace[name]
            namespace.update(before)


def in_child(function, time_limit=TIME_LIMIT):
    """Runs function() in a forked child; returns its pickled result or fails the test."""
    if IN_PROCESS:
        return in_process(function)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never return into pytest
        status = 0
        try:
            os.close(read_end)
            data = pickle.dumps(function())
            with os.fdopen(write_end, "wb") as pipe:
                pipe.write(data)
        except BaseException:  # noqa: BLE001 - reported through the exit status
            status = 3
        finally:
            os._exit(status)
    os.close(write_end)
    chunks = []
    with os.fdopen(read_end, "rb") as pipe:
        while True:
            ready, _, _ = select.select([pipe], [], [], time_limit)
            if not ready:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail(f"the case did not end within {time_limit} s")
            chunk = os.read(pipe.fileno(), 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        pytest.fail(f"the child died by signal {signal.Signals(os.WTERMSIG(status)).name}")
    assert os.WEXITSTATUS(status) == 0, f"the child exited with status {os.WEXITSTATUS(status)}"
    return pickle.loads(b"".join(chunks))


def compare_in_child(actual, reference):
    """Both calls run in one child, the twin first; their outcomes must agree."""
    expected, got = in_child(lambda: (outcome(reference), outcome(actual)))
    assert got == expected
    return got


# --- the strategy engine's offline functions ---------------------------------------------


def numeric_cases(defaults, positions):
    for position in positions:
        for label, value in BAD_NUMBERS.items():
            args = list(defaults)
            args[position] = value
            yield pytest.param(tuple(args), id=f"arg{position}-{label}")


@pytest.mark.parametrize("args", list(numeric_cases(SIMULATOR_DEFAULTS, range(4))))
def test_simulator(args):
    compare_in_child(
        lambda: Sorvane.Sorvane_Simulator(*args), lambda: TWINS.Sorvane_Simulator(*args)
    )


# The estimate plays 10000 sessions per case: the values that fail at once, or end the
# sessions at once, cover every parameter; the rest are one per kind of number.
PERCENTAGE_CASES = [
    case
    for case in numeric_cases(SIMULATOR_DEFAULTS, range(4))
    if case.id.split("-", 1)[1] not in {"huge", "-huge", "True", "False"}
    or case.id.startswith("arg0")
]


@pytest.mark.parametrize("args", PERCENTAGE_CASES)
def test_percentage(args):
    compare_in_child(
        lambda: Sorvane.Sorvane_Percentage(*args), lambda: TWINS.Sorvane_Percentage(*args)
    )


def stub_estimates():
    """A simulator in place of the module's: 'yes' at every third call, cheap to run."""
    counter = itertools.count(1)
    Sorvane.Sorvane_Simulator = lambda *args: "yes" if next(counter) % 3 == 0 else "no"


CANDIDATES = {
    "empty": [],
    "not-iterable": 5,
    "None": None,
    "text": "12",
    "mapping": {1: "a"},
    "set": {1, 2},
    "generator": "generator",
    "tuple": (1, 2),
    **{f"item-{label}": [value] for label, value in BAD_NUMBERS.items()},
    "mixed": [1, None],
}


def candidates_case(label, units):
    def run(call):
        def answer(*args):
            return (u for u in [1, 2]) if units == "generator" else units

        def go():
            stub_estimates()
            HOST.handlers["get_base_units"] = answer
            return call()

        return go

    return pytest.param(run, id=f"candidates-{label}")


@pytest.mark.parametrize(
    "args",
    list(numeric_cases(SEARCH_DEFAULTS, range(3, 6)))
    + [pytest.param((None, [], {}, 100, 10, 50), id="host-values-of-any-type")],
)
def test_search_limits(args):
    def run(call):
        def go():
            stub_estimates()
            HOST.handlers["get_base_units"] = lambda *a: [1, 2, 5, 0.5]
            return call()

        return go

    compare_in_child(
        run(lambda: Sorvane.Sorvane_Optimal_Base_Unit(*args)),
        run(lambda: TWINS.Sorvane_Optimal_Base_Unit(*args)),
    )


@pytest.mark.parametrize(
    "units", [candidates_case(label, units) for label, units in CANDIDATES.items()]
)
def test_search_candidates(units):
    compare_in_child(
        units(lambda: Sorvane.Sorvane_Optimal_Base_Unit(*SEARCH_DEFAULTS)),
        units(lambda: TWINS.Sorvane_Optimal_Base_Unit(*SEARCH_DEFAULTS)),
    )


# --- the settings file -------------------------------------------------------------------

SETTINGS_FILES = {
    "empty": b"",
    "lone-newline": b"\n",
    "blanks": b"   ",
    "invalid-json": b"{not json",
    "not-default-encoding": b'{"option_menu_sorvane": "' + UNDECODABLE + b'"}',
    "json-array": b"[1, 2]",
    "json-null": b"null",
    "json-number": b"3",
    "object": b'{"option_menu_sorvane": "Sorvane Dozens", "first_dozen_bet_sorvane": "1"}',
}


@pytest.fixture
def settings_paths(tmp_path):
    paths = {}
    for label, content in SETTINGS_FILES.items():
        (tmp_path / label).write_bytes(content)
        paths[label] = str(tmp_path / label)
    paths["missing"] = str(tmp_path / "missing")
    paths["folder"] = str(tmp_path)
    return paths


PATH_VALUES = {
    "None": None,
    "float": 1.5,
    "list": [],
    "object": Opaque(),
    "negative-descriptor": -1,
    "huge": 2**100,
    "nul-byte": "a\0b",
    "empty-text": "",
}


@pytest.mark.parametrize(
    "label",
    [*SETTINGS_FILES, "missing", "folder", "bytes-path", *(f"value-{k}" for k in PATH_VALUES)],
)
def test_read_data_from_file(settings_paths, label):
    if label.startswith("value-"):
        path = PATH_VALUES[label[len("value-") :]]
    elif label == "bytes-path":
        path = os.fsencode(settings_paths["object"])
    else:
        path = settings_paths[label]
    compare_in_child(
        lambda: Sorvane.read_data_from_file(path), lambda: TWINS.read_data_from_file(path)
    )


class FailingGet(dict):
    def get(self, key, default=None):
        raise LookupError(f"no {key}")


class RaisingEquality:
    def __eq__(self, other):
        raise ArithmeticError("cannot compare")

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "data",
    [
        None,
        [],
        [1, 2],
        "text",
        5,
        math.nan,
        Opaque(),
        {},
        FailingGet(),
        {"option_menu_sorvane": math.nan},
        {"option_menu_sorvane": RaisingEquality()},
        {"option_menu_sorvane": "Sorvane Dozens", "first_dozen_bet_sorvane": [1]},
        type("GetNotCallable", (), {"get": 5})(),
    ],
    ids=lambda data: re.sub(r" object at 0x[0-9a-fA-F]+", "", repr(data)),
)  # alike in every worker
def test_process_data(data):
    compare_in_child(lambda: Sorvane.process_data(data), lambda: TWINS.process_data(data))


# --- the harness itself ------------------------------------------------------------------

FORKED = pytest.mark.skipif(IN_PROCESS, reason="no os.fork: the cases run in their group's process")


@FORKED
def test_a_crash_in_the_child_fails_the_case():
    with pytest.raises(pytest.fail.Exception, match="signal SIGKILL"):
        in_child(lambda: os.kill(os.getpid(), signal.SIGKILL))
    # The sanitizers end a process with status 1 when they find a fault.
    with pytest.raises(AssertionError, match="exited with status 1"):
        in_child(lambda: os._exit(1))


@FORKED
def test_a_hang_in_the_child_fails_the_case():
    # A limit of 0 s: the child, blocked for good, cannot have answered yet.
    with pytest.raises(pytest.fail.Exception, match="did not end within 0 s"):
        in_child(lambda: select.select([], [], []), time_limit=0)


# --- the live session --------------------------------------------------------------------

# Results that end a session within a few passes whatever the limits: a win, then
# losses until the loss rule or the table limit stops it (dozens 1 and 3, columns 1
# and 2 both win on 1 and lose on 0).
SESSION_RESULTS = [1, 0, 0, 0, 0, 0]
STRATEGY_DEFAULTS = signatures.SIGNATURES["Sorvane_Strategy"].arguments()


class TableClosed(Exception):
    """The host ends a session that goes on for long (a tiny stake barely moves the
    balance), after 40 spins."""


def stop_the_table():
    raise TableClosed("the table closed")


def live_table(results=SESSION_RESULTS):
    """Fresh host answers, clock and date for one session, in the child. The first stake
    goes the "Old way", the others by chips and the double control."""
    answers = itertools.chain(
        itertools.islice(itertools.cycle(results), 40), iter(stop_the_table, None)
    )
    Sorvane.time = fakeclock.FakeTime()
    Sorvane.datetime = FixedDate
    fake_table(
        HOST,
        is_light=lambda *args: HOST.count("is_light") < 3,
        optimize_bet_placement=old_way_for_two,
        result_check=lambda *args: next(answers),
    )


def strategy_case(args, prepare=None, label=None):
    def run(call):
        def go():
            live_table()
            if prepare:
                prepare()
            return call()

        return go

    return pytest.param(args, run, id=label)


class RaisingTruth:
    def __bool__(self):
        raise ArithmeticError("no truth value")


def strategy_cases():
    for case in numeric_cases(STRATEGY_DEFAULTS, range(3, 7)):
        yield strategy_case(case.values[0], label=case.id)
    numbers = {
        "empty-list": [],
        "two-items": ["Sorvane Dozens", 1],
        "four-items": ["Sorvane Dozens", 1, 3, 9],
        "text-of-two": "ab",
        "text-of-three": "abc",
        "None": None,
        "empty-dict": {},
        "int-5": 5,
        "generator": "generator",
        "tuple": ("Sorvane Columns", 1, 2),
        "mapping-0-1-2": {0: "Sorvane Dozens", 1: 1, 2: 3},
        "floats": ["Sorvane Dozens", 1.0, 3.0],
        "strings": ["Sorvane Dozens", "1", "3"],
        "out-of-range": ["Sorvane Dozens", 7, -1],
    }
    for label, number in numbers.items():
        args = list(STRATEGY_DEFAULTS)
        args[7] = (x for x in [1, 2, 3]) if number == "generator" else number
        yield strategy_case(tuple(args), label=f"number-{label}")
    for label, value in {
        "None": None,
        "empty-text": "",
        "empty-list": [],
        "nan": math.nan,
        "raising-truth": RaisingTruth(),
    }.items():
        args = list(STRATEGY_DEFAULTS)
        args[10] = value
        yield strategy_case(tuple(args), label=f"liveStats-{label}")


@pytest.mark.parametrize("args, run", list(strategy_cases()))
def test_strategy(args, run):
    compare_in_child(
        run(lambda: Sorvane.Sorvane_Strategy(*args)), run(lambda: TWINS.Sorvane_Strategy(*args))
    )


DOZENS_OPTIONS = (
    b'{"option_menu_sorvane": "Sorvane Dozens", "first_dozen_bet_sorvane": "1", '
    b'"second_dozen_bet_sorvane": 3}'
)
STRATEGY_SETTINGS = {
    "missing": None,
    "lone-newline": b"\n",
    "invalid-json": b"{not json",
    "not-default-encoding": UNDECODABLE + b"{}",
    "json-array": b"[1, 2]",
    "json-number": b"3",
    "choice-not-a-number": b'{"option_menu_sorvane": "Sorvane Dozens", '
    b'"first_dozen_bet_sorvane": "one"}',
    "choice-absent": b'{"option_menu_sorvane": "Sorvane Columns"}',
    "choice-real": b'{"first_column_bet_sorvane": 1.5, "second_column_bet_sorvane": 2}',
    "options": DOZENS_OPTIONS,
    # Nothing waiting yet (empty, or null): the host writes the options on the third poll.
    "empty-then-written": b"",
    "null-then-written": b"null",
}


@pytest.mark.parametrize("label", [*STRATEGY_SETTINGS, "appdata-unset"])
def test_strategy_settings_file(tmp_path, monkeypatch, label):
    folder = tmp_path / "Kelvora_Roulette"
    folder.mkdir()
    path = folder / "form_data.txt"
    content = STRATEGY_SETTINGS.get(label)
    if content is not None:
        path.write_bytes(content)
    if label == "appdata-unset":
        monkeypatch.delenv("APPDATA", raising=False)
    else:
        monkeypatch.setenv("APPDATA", str(tmp_path))
    args = list(STRATEGY_DEFAULTS)
    args[7] = 0

    def run(call):
        def go():
            if content is not None:
                path.write_bytes(content)  # each run finds the file as the case left it
            live_table()
            real_read = Sorvane.read_data_from_file
            polls = []

            def read(file_path):
                polls.append(file_path)
                if label.endswith("-then-written") and len(polls) == 3:
                    path.write_bytes(DOZENS_OPTIONS)
                return real_read(file_path)

            Sorvane.read_data_from_file = read
            try:
                result = call()
            except Exception as error:  # noqa: BLE001 - compared with the twin's
                result = (type(error), str(error))
            finally:
                Sorvane.read_data_from_file = real_read
            # the file as the session left it: emptied once read, or untouched
            return result, path.read_bytes() if path.exists() else None, len(polls)

        return go

    compare_in_child(
        run(lambda: Sorvane.Sorvane_Strategy(*args)), run(lambda: TWINS.Sorvane_Strategy(*args))
    )


# --- the patcher -------------------------------------------------------------------------

import Add_strategy_Sorvane as patcher

PATCHER_TWINS = twins.Twins(patcher)

PATCHED_FILE = "<div>\nA TARGET line\n<div class=x>\n</div>\nlast\n"
INSERT_ARGUMENTS = {
    "file_path": {
        "None": None,
        "float": 1.5,
        "list": [],
        "negative-descriptor": -1,
        "huge": 2**100,
        "nul-byte": "a\0b",
        "missing": "MISSING",
        "folder": "FOLDER",
        "undecodable": "UNDECODABLE",
        "empty-file": "EMPTY",
        "bytes-path": "BYTES",
    },
    "code_to_add": {"None": None, "int": 5, "list": ["x\n"], "bytes": b"x\n", "empty": ""},
    "target_line": {
        "None": None,
        "int": 5,
        "list": ["TARGET"],
        "bytes": b"TARGET",
        "empty": "",
        "absent": "nowhere",
        "with-newline": "line\n",
    },
}
UNTOUCHED = {
    "bad.html": b"A TARGET " + UNDECODABLE + b"\n",
    "empty.html": b"",
    "index.html": PATCHED_FILE.encode(),
}
REMOVE_MARKERS = {
    "None": None,
    "int": 5,
    "text": "xA",
    "list-of-int": [5],
    "bytes": [b"div"],
    "generator": "generator",
    "empty": [],
    "mixed": ["class=x", None],
}


def patcher_paths(tmp_path):
    target = tmp_path / "index.html"
    special = {
        "MISSING": str(tmp_path / "missing.html"),
        "FOLDER": str(tmp_path),
        "UNDECODABLE": str(tmp_path / "bad.html"),
        "EMPTY": str(tmp_path / "empty.html"),
        "BYTES": os.fsencode(str(target)),
    }
    return target, special


def patcher_case(tmp_path, call):
    """Runs call(path_of) on fresh files; returns its outcome and the files' bytes."""
    target, special = patcher_paths(tmp_path)

    def go():
        for name, content in UNTOUCHED.items():
            (tmp_path / name).write_bytes(content)
        try:
            result = call(
                lambda value: special.get(value, value) if isinstance(value, str) else value,
                str(target),
            )
        except Exception as error:  # noqa: BLE001 - compared with the twin's
            result = (type(error), str(error))
        files = {
            name: (tmp_path / name).read_bytes()
            for name in sorted(os.listdir(tmp_path))
            if (tmp_path / name).is_file()
        }
        return result, files

    return go


def insert_cases():
    for operation in signatures.INSERTIONS:
        defaults = signatures.SIGNATURES[operation].by_name(file_path=None)
        for parameter, values in INSERT_ARGUMENTS.items():
            for label, value in values.items():
                yield pytest.param(
                    operation, parameter, value, defaults, id=f"{operation}-{parameter}-{label}"
                )


@pytest.mark.parametrize("operation, parameter, value, defaults", list(insert_cases()))
def test_insertion(tmp_path, operation, parameter, value, defaults):
    def call(function):
        def run(path_of, target):
            arguments = dict(defaults, file_path=target)
            arguments[parameter] = path_of(value) if parameter == "file_path" else value
            return function(
                arguments["file_path"], arguments["code_to_add"], arguments["target_line"]
            )

        return patcher_case(tmp_path, run)

    expected, got = in_child(
        lambda: (
            outcome(call(getattr(PATCHER_TWINS, operation))),
            outcome(call(getattr(patcher, operation))),
        )
    )
    (kind, result_type, _), lines, calls = expected
    if any(line.startswith("An error occurred: ") for line in lines):
        # A write that fails half-way leaves a truncated file in plain Python; the module
        # writes a temporary file first, so the files stay as they were.
        expected = ((kind, result_type, repr((None, UNTOUCHED))), lines, calls)
    assert got == expected


def remove_cases():
    for operation in signatures.REMOVALS:
        markers_by_default = signatures.SIGNATURES[operation].by_name()["start_markers"]
        for label, markers in REMOVE_MARKERS.items():
            yield pytest.param(operation, "TARGET", markers, id=f"{operation}-markers-{label}")
        for label, path in INSERT_ARGUMENTS["file_path"].items():
            yield pytest.param(operation, path, markers_by_default, id=f"{operation}-path-{label}")


@pytest.mark.parametrize("operation, path, markers", list(remove_cases()))
def test_removal(tmp_path, operation, path, markers):
    def call(function):
        def run(path_of, target):
            file_path = target if path == "TARGET" else path_of(path)
            used = (m for m in ["A", "class"]) if markers == "generator" else markers
            return function(file_path, used)

        return patcher_case(tmp_path, run)

    compare_in_child(call(getattr(patcher, operation)), call(getattr(PATCHER_TWINS, operation)))
