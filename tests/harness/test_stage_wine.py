"""The Windows stage starts a child again only when wine says the child died in its start-up,
and only a few times; on Windows each interpreter the stage starts has the retry."""

import importlib.util
import os
import re
import sys

import pytest

from testkit import processes
from testkit.paths import ROOT

HARNESS = ROOT / "scripts" / "windows" / "harness"


def load_harness():
    spec = importlib.util.spec_from_file_location(
        "stage_wine_under_test", HARNESS / "_stage_wine.py"
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


wine = load_harness()


def winerror(code):
    error = OSError(None, "wine's answer", None, code)
    if sys.platform != "win32":
        error.winerror = code  # a POSIX OSError keeps no Windows code of its own
    return error


class ScriptedStart:
    """A CreateProcess that answers each call with the next of `answers` (an error raised)."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer


ARGS = ("C:\\python.exe", "python.exe -c pass", None, None, 1, 0, None, None, "startupinfo")
STARTED = ("process", "thread", 41, 42)
FAILED = winerror(wine.START_FAILED)
LAST = wine.START_ATTEMPTS


@pytest.mark.parametrize(
    "answers, calls, raised",
    [
        ([STARTED], 1, None),
        ([FAILED, FAILED, STARTED], 3, None),
        ([FAILED] * (LAST - 1) + [STARTED], LAST, None),
        ([FAILED] * LAST, LAST, wine.START_FAILED),
        ([winerror(2)], 1, 2),  # the file is not found: no second start
        ([FAILED, winerror(5)], 2, 5),
        ([OSError(2, "no winerror")], 1, None),  # an error of no Windows code is raised at once
    ],
    ids=["at-once", "third", "last", "never", "other-code", "other-after-retry", "no-winerror"],
)
def test_only_a_failed_start_is_started_again(tmp_path, answers, calls, raised):
    log = tmp_path / "retries.log"
    create = ScriptedStart(answers)
    start = wine.retrying_start(create, str(log))
    if answers[calls - 1] is STARTED:
        assert start(*ARGS) == STARTED
    else:
        error = answers[calls - 1]
        with pytest.raises(OSError, match=re.escape(str(error))) as caught:
            start(*ARGS)
        assert caught.value is error
        assert getattr(caught.value, "winerror", None) == raised
    assert create.calls == [ARGS] * calls
    retries = sum(answer is FAILED for answer in answers[: calls - 1])
    lines = log.read_text(encoding="utf-8").splitlines() if log.exists() else []
    assert lines == [
        f"pid {os.getpid()}: start {n} of {ARGS[1]!r} failed" for n in range(1, retries + 1)
    ]


def test_without_a_log_the_retry_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    create = ScriptedStart([FAILED, STARTED])
    assert wine.retrying_start(create)(*ARGS) == STARTED
    assert len(create.calls) == 2
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(sys.platform != "win32", reason="the stage's interpreters are Windows ones")
@pytest.mark.parametrize("environment", ["inherited", "of-its-own"])
def test_every_interpreter_of_the_stage_starts_its_children_with_the_retry(environment):
    # A child with an environment of its own has no PYTHONPATH: the runtime's .pth file
    # still brings the harness in.
    env = None if environment == "inherited" else {"SYSTEMROOT": os.environ["SYSTEMROOT"]}
    code = (
        "import _winapi, sys; sys.exit(0 if hasattr(_winapi.CreateProcess, '__wrapped__') else 3)"
    )
    done = processes.run([sys.executable, "-c", code], env=env)
    assert done.returncode == 0, done.stderr
