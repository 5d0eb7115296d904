"""A start sent as soon as the page shows a session's outcome starts the next session: the
ended session's worker, which still prints its last line and removes its watcher, is waited
for; a session that has not ended still refuses a second start."""

import types

import pytest

from host_sim import host as host_module
from host_sim.host import Host, Refused, Session


class FinishingWorker:
    """An ended session's worker with its last steps still to do: alive until joined."""

    def __init__(self):
        self.alive = True
        self.joins = []

    def is_alive(self):
        return self.alive

    def join(self, timeout=None):
        self.joins.append(timeout)
        self.alive = False


@pytest.fixture
def served(tmp_path):
    """A host that has played session 1 (status given by the test), with a worker still
    alive, and whose next sessions play nothing."""
    host = Host(types.SimpleNamespace(seed=7), tmp_path, engine=None, fields=())
    played = []
    host.session_values = lambda request: {"base_unit": 1}
    host.expected = lambda values: {}
    host.play = played.append
    host.session = Session(id=1, params={}, expected={})
    host.count = 1
    host.worker = FinishingWorker()
    host.played = played
    return host


@pytest.mark.parametrize("status", host_module.ENDED)
def test_a_start_right_after_the_outcome_waits_for_the_worker_and_starts(served, status):
    served.session.status = status
    old = served.worker
    session = served.start(b"{}")
    assert old.joins == [host_module.WORKER_FINISHING]
    assert (session.id, session.params["seed"]) == (2, 8)
    served.worker.join()
    assert served.played == [session]


@pytest.mark.parametrize("status", ["starting", "waiting", "running"])
def test_a_start_while_a_session_plays_is_refused(served, status):
    served.session.status = status
    with pytest.raises(Refused, match="session 1 is running") as refused:
        served.start(b"{}")
    assert refused.value.status == 409
    assert served.worker.joins == []
    assert served.session.id == 1


def test_a_worker_that_does_not_finish_in_time_still_refuses_the_start(served, monkeypatch):
    served.session.status = "finished"
    monkeypatch.setattr(FinishingWorker, "join", lambda self, timeout=None: None)
    with pytest.raises(Refused, match="session 1 is running"):
        served.start(b"{}")
    assert isinstance(served.worker, FinishingWorker)
    assert served.played == []
