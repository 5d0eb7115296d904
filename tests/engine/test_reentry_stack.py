"""A wheel that calls back into the engine without end, on a thread with a 1 MiB stack.

Each level holds the engine's frames on the C stack while the wheel runs; the
runtime's recursion limit must end the re-entry with RecursionError before the
stack runs out (which would be a segfault). Each case runs in a child process.
Under the sanitizers every C frame carries red zones and a level takes several
times the stack of a plain build, so that stage gives the thread 16 MiB.
"""

import os
import sys
import textwrap

import pytest

from testkit import processes
from testkit.paths import FAKES_PATH, MODULE_DIR

STACK = 1 << 24 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1 << 20

CHILD = """
import io, sys, threading
sys.path[:0] = [*{fakes!r}, {modules!r}]
from testkit.fakes import fakehost
import Percentages, Sorvane

fakehost.HOST.handlers["get_base_units"] = lambda *args: [1]
depth = 0

def wheel():
    global depth
    depth += 1
    {reentry}
    return 5

Percentages.spin_wheel = wheel  # one Python frame per level
outcome = []

def run():
    sys.stdout = io.StringIO()  # the estimate's progress lines
    try:
        wheel()
    except RecursionError as error:
        outcome.append(type(error).__name__)
    finally:
        sys.stdout = sys.__stdout__

threading.stack_size({stack})
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome, depth > 50)
"""


@pytest.mark.parametrize(
    "reentry",
    [
        "Sorvane.Sorvane_Percentage(1, 100, 10, 50)",
        "Sorvane.Sorvane_Simulator(1, 100, 10, 50)",
        "Sorvane.Sorvane_Optimal_Base_Unit('c', 't', 'USD', 100, 10, 50)",
        "Sorvane.Sorvane_Simulator(base_unit=0.5, initial_balance=100.0, goal=10, max_loss=50)",
    ],
)
def test_unbounded_reentry_ends_in_recursion_error(reentry):
    script = textwrap.dedent(CHILD).format(
        fakes=FAKES_PATH, modules=str(MODULE_DIR), reentry=reentry, stack=STACK
    )
    done = processes.run([sys.executable, "-c", script])
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout == "['RecursionError'] True\n"
