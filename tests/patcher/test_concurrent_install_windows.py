"""Host starts on Windows at the same moment, and a start while another process holds the
page open (the host's own server, a virus scanner).

Windows forbids replacing or removing a file that another process holds open, and it
locks with LockFileEx: several processes import Add_strategy_Sorvane on one front end at
once, over many rounds, and each block must be there exactly once, each file whole, no
error printed and nothing left beside the two files but the lock's empty file.
"""

import os
import subprocess
import sys
import textwrap
import time

import pytest

from testkit import processes
from testkit.hostfiles import (
    HTML,
    HTML_AFTER,
    JS,
    JS_AFTER,
    beside,
    fresh,
    front_end,
    not_installed,
)
from testkit.support import LONG_TIMEOUT

pytestmark = pytest.mark.skipif(
    sys.platform != "win32", reason="Windows' sharing rules and LockFileEx"
)

PROCESSES = 4
ROUNDS = 10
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

# Holds a file open as a reader would (Python's open shares reading and writing, not
# deletion: the file can be neither replaced nor removed), until `release` exists.
HOLDER = textwrap.dedent("""
    import os, time
    with open({held_file!r}) as page:
        open({held!r}, "w").close()
        while not os.path.exists({release!r}):
            time.sleep(0.005)
""")


def python(code, **names):
    return processes.start(
        [sys.executable, "-c", code.format(**{k: str(v) for k, v in names.items()})],
        stdin=subprocess.DEVNULL,
    )


def wait_for(path, process):
    deadline = time.monotonic() + LONG_TIMEOUT
    while not path.exists():
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, f"{path.name} never came"
        time.sleep(0.005)


def finished(process):
    out, err = processes.finish(process)
    assert process.returncode == 0, err
    return out + err


def test_simultaneous_starts_add_every_block_once(app, tmp_path):
    for round_number in range(ROUNDS):
        fresh(app)
        go = tmp_path / f"go{round_number}"
        starts = []
        for index in range(PROCESSES):
            ready = tmp_path / f"ready{round_number}-{index}"
            starts.append(python(START, folder=app, ready=ready, go=go))
            wait_for(ready, starts[-1])
        go.touch()
        printed = [finished(start) for start in starts]
        assert not [text for text in printed if "An error occurred" in text], (
            f"round {round_number}: {printed}"
        )
        assert front_end(app) == (HTML_AFTER, JS_AFTER), f"round {round_number}"
        assert beside(app) == LEFT_AS_DESIGNED, f"round {round_number}"


@pytest.mark.parametrize(
    "held_file, released",
    [("index.html", True), ("index.html", False), ("scripts.js", False)],
    ids=["released-while-retrying", "page-held-throughout", "script-held-throughout"],
)
def test_a_start_while_a_file_is_held_open(app, tmp_path, held_file, released):
    held, release = tmp_path / "held", tmp_path / "release"
    holder = python(HOLDER, held_file=app / held_file, held=held, release=release)
    wait_for(held, holder)
    start = python(START, folder=app, ready=tmp_path / "ready", go=tmp_path / "ready")
    try:
        if released:
            # The start has written its new page and is retrying the replacement: let go.
            deadline = time.monotonic() + LONG_TIMEOUT
            while not any(
                name.startswith("index.html.") and name.endswith(".tmp") for name in os.listdir(app)
            ):
                assert start.poll() is None, start.communicate()
                assert time.monotonic() < deadline, "the start never wrote its new page"
                time.sleep(0.005)
            time.sleep(0.5)
            release.touch()
        printed = finished(start)
    finally:
        release.touch()
        finished(holder)
    if released:
        assert "An error occurred" not in printed, printed
        assert front_end(app) == (HTML_AFTER, JS_AFTER)
    else:
        # Held past the retries (10 s): the replacement refused is reported, naming the
        # file, and the front end is left as it was, index.html put back where the script
        # was the one held.
        lines = printed.splitlines()
        edits = [1, 2] if held_file == "index.html" else [3, 4]
        assert len(lines) == 2 and lines[0].startswith("An error occurred"), printed
        assert held_file in lines[0], printed
        assert lines[1] + "\n" == not_installed(edits, app / held_file), printed
        assert front_end(app) == (HTML, JS)
    assert beside(app) == LEFT_AS_DESIGNED


def test_after_the_import_the_lock_file_can_be_renamed(app):
    # No handle of the start refers to it any more.
    lock = app / "index.html.lock"
    code = textwrap.dedent("""
        import os, sys
        sys.path.insert(0, {folder!r})
        import Add_strategy_Sorvane
        os.rename({lock!r}, {lock!r} + ".moved")
        os.rename({lock!r} + ".moved", {lock!r})
        print("renamed")
    """)
    assert finished(python(code, folder=app, lock=lock)) == "renamed\n"
    assert front_end(app) == (HTML_AFTER, JS_AFTER)
    assert beside(app) == LEFT_AS_DESIGNED
