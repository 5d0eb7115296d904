import importlib.util
import signal
import sys
from pathlib import Path

import pytest

from testkit.fakes import fakehost
from testkit.paths import MODULE_DIR, TEST_MODULE_DIR

# A test command started in the background of a shell without job control inherits SIGINT
# ignored, and so would every interpreter the tests start: the Ctrl-C tests need it
# delivered. A handler of our own is reset to the default in each child, as exec does.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The modules under test come first (pytest.ini's pythonpath has the repository root, for
# testkit, and the fake host modules).
if str(MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(MODULE_DIR))


# --- which runs need which tests ---------------------------------------------------------------
#
# Every test file is named here (a folder: each file in it), with the classes its tests are of;
# the stages select by them (scripts/test.d, -m):
#   native     it calls the compiled modules (imports Sorvane, Add_strategy_Sorvane or the test
#              probe, or starts an interpreter that imports them) and checks what they do: it
#              runs against every build (3.12, 3.13, both sanitized builds, Windows if platform)
#   platform   what it checks is decided by the operating system (file writes, renames, locks,
#              processes, signals, sockets, sub-interpreters, the installed wheel): Windows
#   packaging  the wheel, its stubs and frozen hosts: 3.12 and 3.13
# A file of none of them (the browser, the simulated host's own Python, the benchmark) runs
# once, on 3.12: what it reaches runs the same on every build. The markers frozen,
# wheel_build and bench are set by the files themselves.
CLASSES = {
    "bench": (),
    "browser": (),
    "common/test_arguments.py": ("native",),
    "common/test_binder_order.py": ("native",),
    "common/test_bad_input.py": ("native", "platform"),
    "common/test_bad_input_groups.py": ("native", "platform"),
    "common/test_leaks.py": ("native", "platform"),
    "common/test_refcounts.py": ("native",),
    "common/test_rounding.py": ("native",),
    "common/test_subinterpreters.py": ("native", "platform"),
    "common/test_subinterpreter_claims.py": ("native", "platform"),
    "engine": ("native",),
    "engine/test_interrupt.py": ("native", "platform"),
    "engine/test_pause_references.py": ("native", "platform"),
    "harness": ("platform",),
    "host_sim": (),
    "host_sim/test_fine_units.py": ("native",),
    "host_sim/test_limits.py": ("platform",),
    "host_sim/test_progress.py": ("native",),
    "host_sim/test_serve.py": ("platform",),
    "host_sim/test_sharing.py": ("platform",),
    "packaging": ("packaging",),
    "packaging/test_wheel.py": ("packaging", "platform"),
    "patcher": ("native", "platform"),
    "patcher/test_patcher_model.py": ("native",),
    "patcher/test_patcher_snippets.py": ("native",),
    "patcher/test_patcher_state.py": ("native",),
}
TESTS_DIR = Path(__file__).resolve().parent


def classes_of(path):
    """The classes of a test file: its own entry, else its folder's."""
    relative = Path(path).resolve().relative_to(TESTS_DIR).as_posix()
    for key in (relative, relative.rsplit("/", 1)[0]):
        if key in CLASSES:
            return CLASSES[key]
    raise pytest.UsageError(f"tests/{relative} is in no entry of CLASSES in tests/conftest.py")


@pytest.hookimpl(tryfirst=True)  # before -m selects by them
def pytest_collection_modifyitems(items):
    for item in items:
        for name in classes_of(item.path):
            item.add_marker(name)


@pytest.fixture
def host():
    """The scripted fake host, emptied for each test."""
    fakehost.HOST.reset()
    yield fakehost.HOST
    fakehost.HOST.reset()


@pytest.fixture(scope="session")
def module_dir():
    return MODULE_DIR


def pytest_report_header():
    return f"modules under test: {MODULE_DIR}; test probe: {TEST_MODULE_DIR}"


def pytest_sessionstart(session):
    # Both modules must come from MODULE_DIR: a build named by SORVANE_MODULE_DIR wins
    # over an installed wheel, and a test run against the wrong binaries proves nothing.
    for name in ("Sorvane", "Add_strategy_Sorvane"):
        spec = importlib.util.find_spec(name)
        origin = Path(spec.origin).resolve().parent if spec and spec.origin else None
        if origin != MODULE_DIR:
            raise pytest.UsageError(f"{name} is found in {origin}, not in {MODULE_DIR}")


@pytest.fixture(scope="session")
def test_module_dir():
    return TEST_MODULE_DIR
