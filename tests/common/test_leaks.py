"""Each function of both modules, on its success and error paths, leaves the allocated
blocks flat; so do the patcher's re-imports.

Each check runs its calls against a control of the same work with nothing under test: the
plain-Python twin called with the same arguments (its files written alike), or a re-import
of a plain module; it fails on what a leak of one block in every call would add beyond that
(testkit.support.assert_no_leak)."""

import importlib
import itertools
import json
import os
import shutil
import sys
import tempfile
import types
from pathlib import Path

import pytest

import Add_strategy_Sorvane as patcher
import Sorvane
from testkit import twins
from testkit.support import Discard, assert_no_leak, raising


def attempt(function):
    """The control's call: the twin's outcome, an error or not, is not what is checked."""

    def call():
        try:
            function()
        except Exception:  # noqa: BLE001 - any outcome: the control only does the work
            pass

    call.__name__ = f"the twin's {getattr(function, '__name__', 'call')}"
    return call


@pytest.fixture
def twin():
    """The twins, their globals read from the engine's namespace (its replaced host modules
    and functions reach them too)."""
    return twins.Twins(Sorvane)


# --- the settings file ---------------------------------------------------------------------

SETTINGS = {"ok": '{"option_menu_sorvane": "Sorvane Dozens"}', "empty": "", "bad": "{bad"}


@pytest.fixture
def files(tmp_path):
    paths = {}
    for name, content in SETTINGS.items():
        paths[name] = str(tmp_path / name)
        (tmp_path / name).write_text(content)
    paths["missing"] = str(tmp_path / "missing")
    return paths


@pytest.mark.parametrize(
    "file, error",
    [("ok", None), ("empty", None), ("bad", json.JSONDecodeError), ("missing", FileNotFoundError)],
)
def test_read_data_from_file(twin, files, file, error):
    def read():
        Sorvane.read_data_from_file(files[file])

    assert_no_leak(
        raising(read, error) if error else read,
        calls_per_round=400,
        control=attempt(lambda: twin.read_data_from_file(files[file])),
    )


@pytest.mark.parametrize(
    "data, error",
    [({"option_menu_sorvane": "Sorvane Dozens"}, None), ({}, None), ([], AttributeError)],
)
def test_process_data(twin, data, error):
    def process():
        Sorvane.process_data(data)

    assert_no_leak(
        raising(process, error) if error else process,
        control=attempt(lambda: twin.process_data(data)),
    )


# --- the simulator, the estimate, the search --------------------------------------------------


@pytest.fixture
def quiet(monkeypatch):
    """Progress lines go nowhere (capturing them would grow memory)."""
    monkeypatch.setattr("sys.stdout", Discard())


@pytest.fixture
def wheel(monkeypatch):
    """An unrecorded wheel of mixed results (losses, wins, odd values)."""
    wheel = types.SimpleNamespace(
        spin_wheel=itertools.cycle([5, 0, 20, 36, 13, 1.5, None]).__next__
    )
    monkeypatch.setattr(Sorvane, "Percentages", wheel)
    return wheel


def jammed():
    raise RuntimeError("jammed")


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((1, 100, 10, 50), {}, None),
        ((0.1, 100.25, 3, 50.5), {}, None),
        ((1, 10**30, 10, 10**40), {}, None),
        ((0, 100, 10, 50), {}, ValueError),
        ((1, "100", 10, 50), {}, TypeError),
        ((1, 100, 10), {}, TypeError),
        ((1, 100, 10, 50), {"bogus": 1}, TypeError),
        ((1, 100, 10), {"max_loss": 1, "goal": 2}, TypeError),
    ],
    ids=[
        "ints",
        "reals",
        "huge-ints",
        "not-positive",
        "text",
        "too-few",
        "bad-keyword",
        "named-twice",
    ],
)
def test_simulator(twin, wheel, args, kwargs, error):
    def simulate():
        Sorvane.Sorvane_Simulator(*args, **kwargs)

    assert_no_leak(
        raising(simulate, error) if error else simulate,
        control=attempt(lambda: twin.Sorvane_Simulator(*args, **kwargs)),
    )


def test_simulator_with_a_failing_wheel(twin, wheel):
    wheel.spin_wheel = jammed
    assert_no_leak(
        raising(lambda: Sorvane.Sorvane_Simulator(1, 100, 10, 50), RuntimeError),
        control=attempt(lambda: twin.Sorvane_Simulator(1, 100, 10, 50)),
    )


@pytest.fixture
def stubbed(monkeypatch, quiet):
    units = types.SimpleNamespace(get_base_units=lambda *args: [1, 2, 500])
    monkeypatch.setattr(Sorvane, "Rotamat", units)
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", lambda *args: "yes")
    return units


def test_estimate(twin, stubbed):
    assert_no_leak(
        lambda: Sorvane.Sorvane_Percentage(1, 100, 10, 50),
        rounds=3,
        calls_per_round=5,
        control=attempt(lambda: twin.Sorvane_Percentage(1, 100, 10, 50)),
    )


@pytest.mark.parametrize(
    "units, error", [([1, 2, 500], None), ([], ValueError)], ids=["candidates", "no-candidate"]
)
def test_search(twin, stubbed, units, error):
    stubbed.get_base_units = lambda *args: units

    def search():
        Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "u", 100, 10, 50)

    assert_no_leak(
        raising(search, error) if error else search,
        rounds=3,
        calls_per_round=3,
        control=attempt(lambda: twin.Sorvane_Optimal_Base_Unit("c", "t", "u", 100, 10, 50)),
    )


# --- the patcher -------------------------------------------------------------------------------

# The cases of the patcher that rewrite the file (in rounds of 200 calls; 100 otherwise).
WRITES = {"inserted", "anchor-absent", "block-not-text", "removed", "marker-not-text"}
# The patcher's twins, over the builtins (they read and write the same files).
PATCHER_TWINS = twins.Twins()


@pytest.fixture
def front_dir(tmp_path):
    """A folder for the patcher's files: in memory where the system has one (each call
    writes, renames and syncs a file, some 5 times faster there than on a disk), else the
    test's temporary folder."""
    if not os.path.isdir("/dev/shm"):
        yield tmp_path
        return
    folder = Path(tempfile.mkdtemp(prefix="sorvane-leaks-", dir="/dev/shm"))
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


BLOCK = "\nBLOCK\n"
PAGE = "A\nl1\nl2\nl3\nf() {\n}\n<div m>\n</div>\nz\n"


def reset(path):
    with open(path, "w") as file:
        file.write(PAGE)


@pytest.mark.parametrize(
    "operation", ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"]
)
@pytest.mark.parametrize(
    "case", ["inserted", "anchor-absent", "block-not-text", "file-missing", "too-few-arguments"]
)
def test_insertion(front_dir, monkeypatch, operation, case):
    tmp_path = front_dir
    monkeypatch.setattr(sys, "stdout", Discard())
    path = str(tmp_path / "page.html")
    missing = str(tmp_path / "missing.html")

    def cases(function, wrap):
        def insert(target, block=BLOCK):
            reset(path)
            function(path, block, target)

        return {
            "inserted": lambda: insert("A"),
            "anchor-absent": lambda: insert("absent"),
            "block-not-text": lambda: insert("A", 7),
            "file-missing": lambda: function(missing, BLOCK, "A"),
            "too-few-arguments": wrap(lambda: function(missing)),
        }[case]

    assert_no_leak(
        cases(getattr(patcher, operation), lambda call: raising(call, TypeError)),
        calls_per_round=200 if case in WRITES else 100,
        control=attempt(cases(getattr(PATCHER_TWINS, operation), attempt)),
    )


@pytest.mark.parametrize("case", ["removed", "marker-not-text", "file-missing"])
def test_removal(front_dir, case):
    tmp_path = front_dir
    path = str(tmp_path / "scripts.js")

    def cases(module, wrap):
        def remove(markers):
            reset(path)
            module.delete_blocks_from_js_file(path, markers)
            reset(path)
            module.delete_blocks_from_html_file(path, markers)

        return {
            "removed": lambda: remove(["f()", "<div m"]),
            "marker-not-text": wrap(lambda: remove(["zz", 5]), TypeError),
            "file-missing": wrap(
                lambda: module.delete_blocks_from_js_file(str(tmp_path / "no"), []),
                FileNotFoundError,
            ),
        }[case]

    assert_no_leak(
        cases(patcher, raising),
        calls_per_round=200 if case in WRITES else 100,
        control=attempt(cases(PATCHER_TWINS, lambda call, error: attempt(call))),
    )


def import_again(name):
    del sys.modules[name]
    return importlib.import_module(name)


@pytest.fixture
def plain_module(tmp_path, monkeypatch):
    """The name of a plain-Python module of a few names, importable from a folder of its own."""
    (tmp_path / "sorvane_leak_control.py").write_text("A = 1\n\ndef f():\n    return A\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.import_module("sorvane_leak_control")
    yield "sorvane_leak_control"
    sys.modules.pop("sorvane_leak_control", None)


def reimport():
    assert import_again("Add_strategy_Sorvane") is patcher


@pytest.mark.parametrize(
    "run, control",
    [
        (reimport, lambda name: import_again(name)),
        (lambda: importlib.reload(patcher), lambda name: importlib.reload(sys.modules[name])),
    ],
    ids=["import-again", "reload"],
)
def test_reimport(plain_module, run, control):
    # The import system's own caches (finders, import hooks) grow now and then by up to a
    # block per import, as they do for the control's plain module; a module object left
    # behind by every import is three blocks per call, its state one at least.
    assert_no_leak(run, control=lambda: control(plain_module))
