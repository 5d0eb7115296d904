"""The patcher's file edits while another process holds the file open, as Windows sees it.

On Windows os.replace and os.remove fail with PermissionError (winerror 32, a sharing
violation, or 5) while a scanner or the host's server holds the file. The patcher makes
such a call again for a bounded time, then reports the file and leaves it whole. Its own
temporary file goes by the system's call, not the module's `os`, so that the clean-up
needs nothing of the runtime (see the allocation failure tests). Here the
module's `os` raises those errors as Windows would, and the pauses run on a virtual clock
(the `time` module that the import system hands out), so the cases run on any platform.
"""

import errno
import os
import sys

import pytest

import Add_strategy_Sorvane as patcher
from testkit.support import on_disk

BOUND = 10.0  # seconds, as docs/patcher.md says
PAGE = "A\nl1\nl2\nl3\n"


class VirtualTime:
    """time.monotonic reads the clock, time.sleep advances it."""

    def __init__(self):
        self.now = 0.0
        self.sleeps = 0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps += 1
        self.now += seconds


def held_open(source, target, winerror):
    error = PermissionError(
        errno.EACCES,
        "The process cannot access the file because it is being used by another process",
        source,
        None,
        target,
    )
    if winerror is not None:
        error.winerror = winerror  # set by the runtime on Windows only
    return error


class SharingOs:
    """The module's `os`: the first `times` calls of `name` fail with `error(*args)`."""

    def __init__(self, failing):
        self.failing = failing  # {name: (times, make_error)}
        self.calls = {"replace": 0, "remove": 0}

    def __getattr__(self, name):
        return getattr(os, name)

    def _call(self, name, *args):
        self.calls[name] += 1
        times, make_error = self.failing.get(name, (0, None))
        if self.calls[name] <= times:
            raise make_error(*args)
        return getattr(os, name)(*args)

    def replace(self, source, target):
        return self._call("replace", source, target)

    def remove(self, path):
        return self._call("remove", path)


def sharing(winerror):
    return lambda *paths: held_open(paths[0], paths[-1], winerror)


def full_disk(*paths):
    return OSError(errno.ENOSPC, "No space left on device")


FOREVER = 10**9

CASES = {
    # name: (failing calls, the calls made and the pauses, the end of what is printed,
    # whether the file changes); None: as many as the bound allows
    "replace-shared-briefly": (
        {"replace": (3, sharing(32))},
        ({"replace": 4, "remove": 0}, 3),
        "",
        True,
    ),
    "replace-denied-briefly": (
        {"replace": (3, sharing(5))},
        ({"replace": 4, "remove": 0}, 3),
        "",
        True,
    ),
    "replace-shared-for-good": ({"replace": (FOREVER, sharing(32))}, None, "page.html'\n", False),
    "replace-denied-without-winerror": (
        {"replace": (FOREVER, sharing(None))},
        ({"replace": 1, "remove": 0}, 0),
        "page.html'\n",
        False,
    ),
    "replace-fails-other-winerror": (
        {"replace": (FOREVER, sharing(33))},
        ({"replace": 1, "remove": 0}, 0),
        "page.html'\n",
        False,
    ),
    # The module's os.remove would refuse: the temporary file goes all the same.
    "temporary-removed-by-the-system": (
        {"replace": (1, full_disk), "remove": (FOREVER, sharing(32))},
        ({"replace": 1, "remove": 0}, 0),
        "No space left on device\n",
        False,
    ),
}


@pytest.fixture
def clock(monkeypatch):
    virtual = VirtualTime()
    monkeypatch.setitem(sys.modules, "time", virtual)
    return virtual


@pytest.mark.parametrize(
    "operation, expected_after",
    [
        ("add_code_after_line", "A\nBLOCK\nl1\nl2\nl3\n"),
        ("delete_blocks_from_js_file", "A\nl2\nl3\n"),
    ],
)
@pytest.mark.parametrize("case", CASES)
def test_a_file_held_open(tmp_path, monkeypatch, capsys, clock, operation, expected_after, case):
    failing, calls, printed_end, changes = CASES[case]
    path = tmp_path / "page.html"
    path.write_bytes(on_disk(PAGE))
    fake = SharingOs(failing)
    monkeypatch.setattr(patcher, "os", fake)
    if operation == "add_code_after_line":
        patcher.add_code_after_line(str(path), "\nBLOCK\n", "A")
        printed = capsys.readouterr().out
    else:
        try:
            patcher.delete_blocks_from_js_file(str(path), ["l1"])
            printed = ""
        except OSError as error:  # the removal operations raise what the insertions print
            printed = f"An error occurred: {error}\n"
    assert printed.endswith(printed_end) and printed.startswith("" if changes else "An error")
    assert path.read_bytes() == on_disk(expected_after if changes else PAGE)
    assert [p.name for p in tmp_path.iterdir()] == ["page.html"]  # no temporary file
    if calls is not None:
        assert (fake.calls, clock.sleeps) == calls
    else:
        # Given up once the bound has passed on the clock, not before.
        assert BOUND <= clock.now < BOUND + 0.1
        assert fake.calls == {"replace": clock.sleeps + 1, "remove": 0}
