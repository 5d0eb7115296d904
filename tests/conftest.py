import os
import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
MODULE_DIR = Path(os.environ.get("SORVANE_MODULE_DIR", ROOT / "build" / "py3.12" / "modules"))
FAKES_DIR = Path(__file__).resolve().parent / "fakes"

for folder in (FAKES_DIR, MODULE_DIR, Path(__file__).resolve().parent):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

import fakehost  # noqa: E402
import support  # noqa: E402

# The test-only probe module: built beside the modules, unless the tests are told where.
TEST_MODULE_DIR = Path(os.environ.get("SORVANE_TEST_MODULE_DIR", MODULE_DIR.parent / "test_modules"))


def built_sender(module_dir=MODULE_DIR):
    """The report sender address the build under test was configured with."""
    cache = Path(module_dir).parent / "CMakeCache.txt"
    if cache.exists():
        found = re.search(r"^SORVANE_REPORT_SENDER:STRING=(.*)$", cache.read_text(), re.M)
        if found:
            return found.group(1)
    return "reports@sorvane.invalid"


@pytest.fixture
def host():
    """The scripted fake host, emptied for each test."""
    fakehost.HOST.reset()
    yield fakehost.HOST
    fakehost.HOST.reset()


@pytest.fixture(scope="session")
def module_dir():
    return MODULE_DIR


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
