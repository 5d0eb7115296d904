"""Sorvane's import with one failed allocation at each position in turn.

A look-up whose failure is taken for "absent" reports a made-up error (such as
ImportError("__import__ not found")) in place of the MemoryError. Each position
runs in a child process of its own (the runtime's own import machinery is not
meant to go on after some of these failures).
"""

import concurrent.futures
import sys
import textwrap

import pytest

from testkit import processes
from testkit.paths import FAKES_PATH, MODULE_DIR

_testcapi = pytest.importorskip("_testcapi")

CHILD = textwrap.dedent("""
    import sys, _testcapi
    sys.path[:0] = [*{fakes!r}, {modules!r}]
    import Rotamat, Live_Graph, Percentages, time, datetime, os, json
    _testcapi.set_nomemory({k}, {k} + 1)
    try:
        import Sorvane
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        print(type(error).__name__, error)
    else:
        _testcapi.remove_mem_hooks()
        print("ok")
""")

BATCH = 40
LAST = 4000  # far beyond the allocations of one import


def outcome(k):
    script = CHILD.format(fakes=FAKES_PATH, modules=str(MODULE_DIR), k=k)
    done = processes.run([sys.executable, "-c", script])
    return done.stdout.strip()


def test_a_failed_allocation_during_the_import_is_reported_as_memory_error():
    outcomes = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for start in range(1, LAST, BATCH):
            batch = range(start, start + BATCH)
            outcomes.update(zip(batch, pool.map(outcome, batch), strict=True))
            if all(outcomes[k] == "ok" for k in batch):
                break  # every allocation of the import now comes after the failing one
    assert any(text.startswith("MemoryError") for text in outcomes.values())
    made_up = {
        k: text
        for k, text in outcomes.items()
        if text
        and text != "ok"
        and not text.startswith("MemoryError")
        and "can't allocate lock" not in text
    }
    assert made_up == {}
