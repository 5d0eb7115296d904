"""Host starts at the same moment: the harness of the patcher's concurrent-install tests.

Each start is a child interpreter that imports Add_strategy_Sorvane from the host folder.
A child pauses at a mark (a file): it makes `ready` and waits for `go`, so that all the
starts of a round import at once; the test waits for a child's own marks, never for a
time. What each child printed is collected once it has ended, each wait bounded by the
shared LONG_TIMEOUT.
"""

import os
import subprocess
import sys
import textwrap
import time

from testkit import processes
from testkit.hostfiles import fresh
from testkit.support import LONG_TIMEOUT

PROCESSES = 4
ROUNDS = 10
# What a finished installation leaves beside the module: the two files and the lock's
# empty file.
LEFT_AS_DESIGNED = {"index.html": None, "scripts.js": None, "index.html.lock": b""}

# Every start says it is ready, waits for the go file, then imports at once.
START = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, {folder!r})
    open({ready!r}, "w").close()
    while not os.path.exists({go!r}):
        time.sleep(0.0005)
    import Add_strategy_Sorvane
""")


def start(template, **names):
    """A child Python running `template` with `names` filled in (a path as its text),
    started in the background with its output in pipes."""
    values = {k: os.fspath(v) if isinstance(v, os.PathLike) else v for k, v in names.items()}
    return processes.start(
        [sys.executable, "-c", template.format(**values)], stdin=subprocess.DEVNULL
    )


def wait_until(done, process=None, what="the mark never came"):
    """Waits until done() is true, failing if `process` ends first or the bound passes."""
    deadline = time.monotonic() + LONG_TIMEOUT
    while not done():
        assert process is None or process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, what
        time.sleep(0.005)


def wait_for(path, process=None):
    """Waits until `path` exists (the child has got there), or `process` ended."""
    wait_until(path.exists, process, f"{path.name} never came")


def finished(process):
    """(exit status, stdout, stderr) of a started child once it has ended."""
    out, err = processes.finish(process)
    return process.returncode, out, err


class Holder:
    """A child that holds something (the lock, an open file) from the moment it makes its
    `held` mark until it finds its `release` mark: `template` is filled in with those two
    paths (made in the folder `marks`, named by `label`) and `names`. The process joins
    the list `started`, if given, before the wait, for the caller's clean-up."""

    def __init__(self, template, marks, label="", started=None, **names):
        held = marks / f"held{label}"
        self.release_file = marks / f"release{label}"
        self.process = start(template, held=held, release=self.release_file, **names)
        if started is not None:
            started.append(self.process)
        wait_for(held, self.process)

    def release(self):
        """Lets go; what the child printed, as finished() gives it."""
        self.release_file.touch()
        return finished(self.process)


def simultaneous_starts(folder, marks, label):
    """PROCESSES starts on `folder`, let go together once each is ready; what each printed,
    as finished() gives it. The marks are made in the folder `marks`, named by `label`."""
    go = marks / f"go-{label}"
    ready = [marks / f"ready-{label}-{k}" for k in range(PROCESSES)]
    children = [start(START, folder=folder, ready=path, go=go) for path in ready]
    for path, child in zip(ready, children, strict=True):
        wait_for(path, child)
    go.touch()
    return [finished(child) for child in children]


def rounds(folder, marks):
    """(round number, what each start printed) for ROUNDS rounds of simultaneous_starts,
    each on a fresh front end."""
    for round_number in range(ROUNDS):
        fresh(folder)
        yield round_number, simultaneous_starts(folder, marks, round_number)
