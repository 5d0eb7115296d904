"""The progress of long runs: the line, the spins it counts, and Ctrl-C on a terminal
and on a pipe."""

import functools
import io
import os
import re
import signal
import sys
import threading
import time

import pytest

from testkit import processes
from testkit.paths import ROOT

from host_sim import cli
from host_sim.progress import Progress, progress_text
from testkit.sim import load_sim
from testkit.support import LONG_TIMEOUT


# ---- the progress of long runs -----------------------------------------------------------
class Terminal(io.StringIO):
    def isatty(self):
        return True


class Sessions:
    """What a Progress asks for the sessions played: counted by the estimate's wrapper."""

    def __init__(self, Sorvane):
        self.answers = []
        self.observed = cli.sessions_observed(Sorvane, self.answers)

    def done(self):
        return len(self.answers)


@pytest.mark.parametrize("terminal", [True, False])
def test_the_progress_counts_every_spin_of_the_wheel_and_only_on_a_terminal(monkeypatch, terminal):
    import Sorvane
    from testkit import twins

    wheel = load_sim("Percentages")
    monkeypatch.setattr(Sorvane, "Percentages", wheel)
    original = wheel.spin_wheel
    stream = Terminal() if terminal else io.StringIO()
    sessions = Sessions(Sorvane)
    wheel.seed(7)
    shown = Progress("estimate", 10000, sessions.done, stream, wheel, interval=0.001)
    with sessions.observed, shown:
        inside = wheel.spin_wheel
        pct = Sorvane.Sorvane_Percentage(1, 100, 10, 50)
    assert wheel.spin_wheel is original

    # The twin on the same wheel, from the same seed, counting its own draws.
    drawn = []
    wheel.seed(7)

    def counted():
        drawn.append(1)
        return original()

    simulator = functools.partial(twins.simulate, spin_wheel=counted)
    assert twins.estimate_with(lambda *a: simulator(*a), 1, 100, 10, 50) == pct
    if terminal:
        assert inside is not original and shown.spins == len(drawn) > 10000
        assert len(sessions.answers) == 10000
        if stream.getvalue():  # a line was shown: it ends with the final figures
            last = stream.getvalue().rsplit("\r", 1)[-1]
            assert re.fullmatch(
                rf"estimate: {len(drawn):,} spins in [\d.]+ s \([\d.]+ [kM ]*spins/s\), "
                r"10,000 sessions *\n",
                last,
            ), last
    else:
        assert inside is original and shown.spins == 0 and stream.getvalue() == ""


@pytest.mark.parametrize(
    "spins, seconds, done, total, line",
    [
        (
            0,
            0.0,
            0,
            10000,
            "estimate: 0 spins, 0 spins/s, session 0 of 10,000, time left not known yet",
        ),
        (999, 1.0, 1, 4, "estimate: 999 spins, 999 spins/s, session 1 of 4, about 3 s left"),
        (
            1_500_000,
            2.0,
            100,
            10000,
            "estimate: 1,500,000 spins, 750.0 k spins/s, session 100 of 10,000, about 3 min left",
        ),
        (
            90_000_000,
            10.0,
            10,
            80000,
            (
                "estimate: 90,000,000 spins, 9.0 M spins/s, session 10 of 80,000, "
                "about 22 h 13 min left"
            ),
        ),
        (5, 1.0, 4, 4, "estimate: 5 spins, 5 spins/s, session 4 of 4, finishing"),
    ],
)
def test_the_progress_line(spins, seconds, done, total, line):
    assert progress_text("estimate", spins, seconds, done, total) == line


def read_all(fd, into):
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the other side closed
            return
        if not chunk:
            return
        into.append(chunk)


@pytest.mark.skipif(
    sys.platform == "win32",
    reason="Windows has no pseudo-terminals and sends no SIGINT to another process",
)
@pytest.mark.parametrize(
    "command", [["estimate", "--base-unit", "1e-9"], ["search", "--candidates", "1e-9"]]
)
@pytest.mark.parametrize("terminal", [True, False])
def test_a_long_run_shows_its_spins_on_a_terminal_and_ctrl_c_ends_it_with_one_line(
    tmp_path, module_dir, command, terminal
):
    # A base unit of 1e-9 makes every session practically endless: the spins grow, the
    # sessions stay at 0, until Ctrl-C.
    env = dict(os.environ, SORVANE_MODULE_DIR=str(module_dir), PYTHONUNBUFFERED="1")
    import pty  # POSIX only

    master, slave = pty.openpty() if terminal else os.pipe()
    run = processes.start(
        [sys.executable, "-m", "host_sim", "--out", str(tmp_path), *command],
        cwd=ROOT,
        env=env,
        stderr=slave,
        text=False,
    )
    os.close(slave)
    chunks = []
    reader = threading.Thread(target=read_all, args=(master, chunks), daemon=True)
    reader.start()
    try:
        assert run.stdout.readline().startswith(b"Please wait while calculating the ")
        label = command[0]
        if terminal:  # two lines, the second with more spins, each written over the one before
            deadline = time.monotonic() + LONG_TIMEOUT
            while True:
                frames = re.findall(
                    rf"\r{label}: ([\d,]+) spins, [^\r]*? spins/s, session 0 of [\d,]+, "
                    r"time left not known yet",
                    b"".join(chunks).decode(),
                )
                if len(frames) >= 2:
                    break
                assert time.monotonic() < deadline, b"".join(chunks)
                time.sleep(0.05)
            assert int(frames[1].replace(",", "")) > int(frames[0].replace(",", "")) > 0
        run.send_signal(signal.SIGINT)
        assert run.wait(LONG_TIMEOUT) == cli.INTERRUPTED
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
        run.stdout.close()
    reader.join(LONG_TIMEOUT)
    os.close(master)
    err = b"".join(chunks).decode()
    assert "Traceback" not in err
    if terminal:
        # The line closed with its final figures, then the one line of the interruption.
        assert re.search(
            rf"\r{label}: [\d,]+ spins in [\d.]+ s \([^)]*spins/s\), 0 sessions *\r\n"
            r"python -m host_sim: interrupted \(Ctrl-C\)\r\n$",
            err,
        ), repr(err[-300:])
    else:
        assert err == "python -m host_sim: interrupted (Ctrl-C)\n"
