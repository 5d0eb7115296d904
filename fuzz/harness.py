"""Shared set-up of the fuzz targets: import paths, a quiet patcher import, outcomes.

The targets run against the modules of SORVANE_MODULE_DIR (a build with libFuzzer
coverage and the sanitizers, see scripts/test.d/30-fuzz.sh) and compare each call with
its plain-Python twin (testkit/twins.py).
"""

import contextlib
import io
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_DIR = os.environ.get(
    "SORVANE_MODULE_DIR", os.path.join(ROOT, "build", "fuzz-py3.12", "modules")
)
# The build under test (the stage puts the root and the fake host modules on PYTHONPATH).
if MODULE_DIR not in sys.path:
    sys.path.insert(0, MODULE_DIR)

WORK = tempfile.mkdtemp(prefix="sorvane-fuzz-")
sys._MEIPASS = os.path.join(WORK, "no-front-end")  # the patcher's installation finds nothing
with contextlib.redirect_stdout(io.StringIO()):
    import Add_strategy_Sorvane  # noqa: F401
    import Sorvane  # noqa: F401


class Exhausted(Exception):
    """The scripted wheel has no more results: ends a session on both sides alike."""


def outcome(call):
    """(returned repr or raised type and text, printed text) of call()."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            result = ("returned", type(result_value := call()).__name__, repr(result_value))
        except RecursionError:
            raise
        except Exception as error:  # noqa: BLE001 - the twin must raise the same
            result = ("raised", type(error).__name__, str(error))
    return result, out.getvalue()


def check(native, twin, what):
    if native != twin:
        raise AssertionError(f"{what}: native {native!r} != twin {twin!r}")
