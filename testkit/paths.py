"""Where the tests find what they test: the repository, the fake host modules and the
build under test.

The modules under test are those of the build folder named by SORVANE_MODULE_DIR, else the
wheel installed in this interpreter's environment. The test-only probe module is never
installed; it comes from the build folder SORVANE_TEST_MODULE_DIR.
"""

import importlib.util
import os
from pathlib import Path

from testkit import support

ROOT = Path(__file__).resolve().parent.parent
# The fake host modules, imported by their top-level names Rotamat, Live_Graph and
# Percentages (pytest.ini puts this folder on sys.path).
FAKE_MODULES = ROOT / "testkit" / "fakes" / "modules"
# What a child interpreter puts first on sys.path to import the fake host modules as the
# suite does: their folder, and the root for the testkit package they call.
FAKES_PATH = (str(FAKE_MODULES), str(ROOT))


def installed_module_dir():
    """The folder of the installed Sorvane (found, not imported), else the default build's."""
    spec = importlib.util.find_spec("Sorvane")
    if spec is not None and spec.origin:
        return Path(spec.origin).parent
    return ROOT / "build" / "py3.12" / "modules"


MODULE_DIR = (
    Path(os.environ["SORVANE_MODULE_DIR"]).resolve()
    if "SORVANE_MODULE_DIR" in os.environ
    else installed_module_dir()
)
TEST_MODULE_DIR = Path(
    os.environ.get("SORVANE_TEST_MODULE_DIR", MODULE_DIR.parent / "test_modules")
)


def built_sender(module_dir=MODULE_DIR):
    """The report sender address the build under test was configured with."""
    return support.built_sender(module_dir)
