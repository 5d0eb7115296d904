"""The Save path's replace of the settings file while another process holds it open, as
Windows sees it: the same errors, pause and bound as the patcher's. The errors are raised
as Windows would raise them and the pauses run on a virtual clock, so the cases run on
any platform."""

import errno
import re
import types

import pytest

from host_sim import sharing
from testkit.paths import ROOT


class VirtualTime:
    """time.monotonic reads the clock, time.sleep advances it."""

    def __init__(self):
        self.now = 1000.0
        self.pauses = []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.pauses.append(seconds)
        self.now += seconds


def held_open(winerror):
    error = PermissionError(errno.EACCES, "being used by another process")
    if winerror is not None:
        error.winerror = winerror  # set by the runtime on Windows only
    return error


@pytest.fixture
def held(monkeypatch, tmp_path):
    """(clock, replaced, fail): os.replace fails while fail[0] > 0 with fail[1]."""
    clock = VirtualTime()
    replaced = []
    fail = [0, None]

    def replace(source, target):
        if fail[0]:
            fail[0] -= 1
            raise held_open(fail[1])
        replaced.append((source, target))

    monkeypatch.setattr(sharing, "time", clock)
    monkeypatch.setattr(sharing, "os", types.SimpleNamespace(replace=replace))
    return clock, replaced, fail


@pytest.mark.parametrize(
    "winerror, failures, retried",
    [
        (32, 3, True),  # a sharing violation
        (5, 1, True),  # access denied, as a scanner's handle gives it
        (None, 1, False),  # a PermissionError of another system: no sharing violation
        (13, 1, False),  # another Windows error
    ],
)
def test_only_a_sharing_violation_is_tried_again(held, winerror, failures, retried):
    clock, replaced, fail = held
    fail[:] = [failures, winerror]
    if retried:
        sharing.replace_when_free("a", "b")
        assert replaced == [("a", "b")]
        assert clock.pauses == [sharing.SHARING_PAUSE_SECONDS] * failures
    else:
        with pytest.raises(PermissionError):
            sharing.replace_when_free("a", "b")
        assert replaced == [] and clock.pauses == []


def test_a_file_held_past_the_bound_gives_the_last_error(held):
    clock, replaced, fail = held
    fail[:] = [10**6, 32]
    start = clock.now
    with pytest.raises(PermissionError) as raised:
        sharing.replace_when_free("a", "b")
    assert raised.value.winerror == 32 and replaced == []
    # Paused at the interval until the bound, counted from the first error, was reached.
    assert set(clock.pauses) == {sharing.SHARING_PAUSE_SECONDS}
    held_for = clock.now - start
    assert held_for - sharing.SHARING_PAUSE_SECONDS < sharing.SHARING_SECONDS <= held_for


def test_the_host_and_the_patcher_share_one_policy():
    source = (ROOT / "frontend_patcher" / "file_io.cpp").read_text(encoding="utf-8")

    def constant(name):
        found = re.search(rf"constexpr \w+ {name} = ([0-9.]+);", source)
        assert found, name
        return float(found.group(1))

    assert constant("sharing_seconds") == sharing.SHARING_SECONDS
    assert constant("sharing_pause_seconds") == sharing.SHARING_PAUSE_SECONDS
    assert (constant("error_sharing_violation"), constant("error_access_denied")) == (
        sharing.SHARING_ERRORS
    )
