import pytest

from testkit import support
from testkit.fakes import fakeclock


@pytest.fixture
def clock(host, monkeypatch):
    """The module's `time` on a virtual clock that starts at 1000 s and never waits (each
    pause is the host call "sleep"), and its `datetime` at a fixed moment."""
    import Sorvane

    clock = fakeclock.FakeTime(start=1000.0)
    monkeypatch.setattr(Sorvane, "time", clock)
    monkeypatch.setattr(Sorvane, "datetime", support.FixedDate)
    return clock


@pytest.fixture
def table(host, clock):
    """The fake host as an open table (support.fake_table), on the virtual clock."""
    return support.fake_table(host)
