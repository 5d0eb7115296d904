"""An estimate whose cached look-ups lose the engine's dict watcher half-way.

Another extension may clear the engine's dict watcher (PyDict_ClearWatcher).
A wheel replaced after that must be the one the estimate calls from the next
session on (the engine checks its watcher once a session). Runs in a child
process, as it clears every dict watcher of the interpreter.
"""

import sys
import textwrap

import pytest

from testkit import processes
from testkit.paths import FAKES_PATH, MODULE_DIR

pytest.importorskip("_testcapi")

CHILD = textwrap.dedent("""
    import io, sys
    sys.path[:0] = [*{fakes!r}, {modules!r}]
    from testkit.dict_watchers import clear_every_dict_watcher
    from testkit.fakes import fakehost
    import Percentages, Sorvane
    fakehost.HOST.handlers["get_base_units"] = lambda *args: [1, 2]
    calls = {{"first": 0, "second": 0}}

    def second():
        calls["second"] += 1
        return 5

    def first():
        calls["first"] += 1
        if calls["first"] == {at}:
            clear_every_dict_watcher()
            Percentages.spin_wheel = second
        return 5

    Percentages.spin_wheel = first
    sys.stdout = io.StringIO()
    share = {call}
    sys.stdout = sys.__stdout__
    print(share, calls["first"], calls["second"] > 0)
""")


@pytest.mark.parametrize(
    "call, at, share",
    [
        ("Sorvane.Sorvane_Percentage(1, 100, 10, 50)", 1000, 100.0),
        ("Sorvane.Sorvane_Percentage(0.5, 100.0, 10, 50)", 5, 100.0),
        ("Sorvane.Sorvane_Optimal_Base_Unit('c', 't', 'USD', 100, 10, 50)", 20, None),
    ],
)
def test_a_cleared_watcher_does_not_keep_the_replaced_wheel(call, at, share):
    script = CHILD.format(fakes=FAKES_PATH, modules=str(MODULE_DIR), at=at, call=call)
    done = processes.run([sys.executable, "-c", script])
    assert done.returncode == 0, done.stderr
    *result, first_calls, second_called = done.stdout.split()
    # noticed at the latest when the session of the change ends (20 spins or fewer here)
    assert at <= int(first_calls) <= at + 20
    assert second_called == "True"
    if share is not None:
        assert float(result[0]) == share
