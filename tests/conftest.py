import importlib.util
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FAKES_DIR = Path(__file__).resolve().parent / "fakes"


def installed_module_dir():
    """The folder of the installed Sorvane (found, not imported), else the default build's."""
    spec = importlib.util.find_spec("Sorvane")
    if spec is not None and spec.origin:
        return Path(spec.origin).parent
    return ROOT / "build" / "py3.12" / "modules"


# The modules under test: a build folder named by SORVANE_MODULE_DIR, else the wheel
# installed in this interpreter's environment. The test-only probe module is never
# installed; it comes from the build folder SORVANE_TEST_MODULE_DIR.
MODULE_DIR = (Path(os.environ["SORVANE_MODULE_DIR"]).resolve() if "SORVANE_MODULE_DIR" in os.environ
              else installed_module_dir())
TEST_MODULE_DIR = Path(os.environ.get("SORVANE_TEST_MODULE_DIR", MODULE_DIR.parent / "test_modules"))

for folder in (FAKES_DIR, MODULE_DIR, Path(__file__).resolve().parent):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

import fakehost  # noqa: E402
import support  # noqa: E402


def built_sender(module_dir=MODULE_DIR):
    """The report sender address the build under test was configured with."""
    return support.built_sender(module_dir)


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


@pytest.fixture
def clock(host, monkeypatch):
    """The module's `time` on a virtual clock that starts at 1000 s and never waits (each
    pause is the host call "sleep"), and its `datetime` at a fixed moment."""
    import Sorvane
    import fakeclock

    clock = fakeclock.FakeTime(start=1000.0)
    monkeypatch.setattr(Sorvane, "time", clock)
    monkeypatch.setattr(Sorvane, "datetime", support.FixedDate)
    return clock


@pytest.fixture
def table(host, clock):
    """The fake host as an open table (support.fake_table), on the virtual clock."""
    return support.fake_table(host)
