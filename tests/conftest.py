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
