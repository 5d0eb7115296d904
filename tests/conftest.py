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
