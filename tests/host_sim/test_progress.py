"""The progress of long runs: the line, the spins it counts, and Ctrl-C on a terminal
and on a pipe."""

import contextlib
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


def counting_wheel(monkeypatch, Sorvane):
    """The simulated wheel in the engine's namespace, seeded with 7: the list returned grows
    by one at each spin it draws."""
    wheel = load_sim("Percentages")
    monkeypatch.setattr(Sorvane, "Percentages", wheel)
    drawn = []
    original = wheel.spin_wheel

    def counted():
        drawn.append(1)
        return original()

    monkeypatch.setattr(wheel, "spin_wheel", counted)
    wheel.seed(7)
    return drawn


@pytest.mark.parametrize(
    "call, args",
    [
        ("Sorvane_Percentage", (1, 100, 10, 50)),  # the fast path
        ("Sorvane_Percentage", (0.1, 100, 10, 50)),  # rounded stakes
        ("Sorvane_Percentage", (1, 100, 10**20, 50)),  # the generic path: amounts beyond 2**53
        ("Sorvane_Optimal_Base_Unit", ("c", "t", "EUR", 100, 10, 50)),  # several estimates
    ],
)
def test_the_engine_counts_every_spin_and_session_of_a_long_call(monkeypatch, call, args):
    import Rotamat
    import Sorvane

    monkeypatch.setattr(Rotamat, "get_base_units", lambda *a: [2, 200, 1, 3], raising=False)
    drawn = counting_wheel(monkeypatch, Sorvane)
    before = Sorvane._progress()
    with contextlib.redirect_stdout(io.StringIO()):
        getattr(Sorvane, call)(*args)
    spins, sessions = (after - was for after, was in zip(Sorvane._progress(), before, strict=True))
    estimates = 3 if call == "Sorvane_Optimal_Base_Unit" else 1  # 200 is not eligible
    assert (spins, sessions) == (len(drawn), 10000 * estimates) and spins > sessions


def test_the_engine_counts_the_spins_of_two_calls_at_once(monkeypatch):
    import Sorvane

    drawn = counting_wheel(monkeypatch, Sorvane)
    # Each call lets the other run at its pauses, in the middle of its sessions.
    calls = [
        threading.Thread(target=Sorvane.Sorvane_Percentage, args=(0.1, 100, 10, 50))
        for _ in range(2)
    ]
    before = Sorvane._progress()
    with contextlib.redirect_stdout(io.StringIO()):
        for call in calls:
            call.start()
        for call in calls:
            call.join(LONG_TIMEOUT)
    spins, sessions = (after - was for after, was in zip(Sorvane._progress(), before, strict=True))
    assert (spins, sessions) == (len(drawn), 20000)


class Count:
    """A stand-in for the engine's count: (spins, sessions) that a test moves on."""

    def __init__(self, spins=0, sessions=0):
        self.spins, self.sessions = spins, sessions

    def __call__(self):
        return self.spins, self.sessions


class Ticks:
    """A clock that moves one second at each reading."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        self.now += 1.0
        return self.now


# One second a reading: 1.5 million of 4 billion spins in 1 s leaves 2665 s; at 3 s the
# pace is that of the last two seconds, 398.5 million spins, with 3.6 billion to go: 18 s.
FULL = [
    "search: 1,500,000 spins, 1.5 M spins/s, session 10 of 80,000, about 44 min left",
    "search: 90,000,000 spins, 45.0 M spins/s, session 700 of 80,000, about 1 min 27 s left",
    "search: 400,000,000 spins, 133.3 M spins/s, session 1,500 of 80,000, about 18 s left",
    "search: 400,000,000 spins in 4.0 s (100.0 M spins/s), 1,500 sessions",
]


@pytest.mark.parametrize(
    "width, lines",
    [
        (200, FULL),
        # at most 79 characters: the rate goes first, so that the time left stays in view
        (
            80,
            [
                FULL[0],
                "search: 90,000,000 spins, session 700 of 80,000, about 1 min 27 s left",
                "search: 400,000,000 spins, session 1,500 of 80,000, about 18 s left",
                FULL[3],
            ],
        ),
        # then the session; what still does not fit is cut
        (
            40,
            [
                "search: 1,500,000 spins, about 44 min …",
                "search: 90,000,000 spins, about 1 min …",
                "search: 400,000,000 spins, about 18 s …",
                "search: 400,000,000 spins in 4.0 s (10…",
            ],
        ),
        (1, ["…"] * 4),
    ],
)
def test_the_progress_line_fits_the_terminal_and_is_closed_with_the_final_figures(width, lines):
    stream = Terminal()
    count = Count(1_000_000, 5)  # what earlier calls played: not this call's
    shown = Progress(
        "search", 80000, 4e9, stream, count, interval=3600, clock=Ticks(), width=lambda: width
    )
    with shown:
        for spins, sessions in ((1_500_000, 10), (90_000_000, 700), (400_000_000, 1500)):
            count.spins, count.sessions = 1_000_000 + spins, 5 + sessions
            shown.show()
    frames = stream.getvalue().split("\r")[1:]
    assert frames[-1].endswith("\n")
    frames = [frame.rstrip("\n") for frame in frames]
    assert all(len(frame) <= max(1, width - 1) for frame in frames)  # never the last column
    # each written over the one before: blanks where the one before was longer
    assert [frame.rstrip(" ") for frame in frames] == lines
    for before, frame in zip(frames, frames[1:], strict=False):
        assert len(frame) == max(len(frame.rstrip(" ")), len(before.rstrip(" ")))


def test_the_progress_line_is_written_only_on_a_terminal():
    stream = io.StringIO()
    count = Count()
    with Progress("estimate", 10000, 1e6, stream, count, interval=0.001) as shown:
        count.spins = 10**6
    assert shown.thread is None and stream.getvalue() == ""


@pytest.mark.parametrize(
    "spins, seconds, done, total, total_spins, line",
    [
        (
            0,
            0.0,
            0,
            10000,
            1e6,
            "estimate: 0 spins, 0 spins/s, session 0 of 10,000, time left not known yet",
        ),
        (
            999,
            1.0,
            1,
            4,
            None,  # no exact figure
            "estimate: 999 spins, 999 spins/s, session 1 of 4, time left not known yet",
        ),
        # the time left follows the spins against the expected total, not the sessions
        (
            999,
            1.0,
            1,
            4,
            3996,
            "estimate: 999 spins, 999 spins/s, session 1 of 4, about 3.0 s left",
        ),
        (
            1_500_000,
            2.0,
            9000,
            10000,
            4_500_000,
            "estimate: 1,500,000 spins, 750.0 k spins/s, session 9,000 of 10,000, about 4.0 s left",
        ),
        # to the second below ten minutes, to the minute from there
        (
            1_000_000,
            10.0,
            1000,
            10000,
            10_000_000,
            (
                "estimate: 1,000,000 spins, 100.0 k spins/s, session 1,000 of 10,000, "
                "about 1 min 30 s left"
            ),
        ),
        (
            1_000_000,
            10.0,
            1000,
            10000,
            67_000_000,  # 660 s left
            (
                "estimate: 1,000,000 spins, 100.0 k spins/s, session 1,000 of 10,000, "
                "about 11 min left"
            ),
        ),
        # more spins than expected: the run ends soon
        (
            5_000_000,
            2.0,
            9999,
            10000,
            4_500_000,
            "estimate: 5,000,000 spins, 2.5 M spins/s, session 9,999 of 10,000, finishing",
        ),
        (5, 1.0, 4, 4, 5, "estimate: 5 spins, 5 spins/s, session 4 of 4, finishing"),
    ],
)
def test_the_progress_line(spins, seconds, done, total, total_spins, line):
    assert progress_text("estimate", spins, seconds, done, total, total_spins) == line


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
    # first session goes on, until Ctrl-C.
    env = dict(os.environ, SORVANE_MODULE_DIR=str(module_dir), PYTHONUNBUFFERED="1")
    import pty  # POSIX only

    master, slave = pty.openpty() if terminal else os.pipe()
    if terminal:  # 100 columns: every line fits in 99
        import fcntl
        import struct
        import termios

        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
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
                    rf"\r({label}: ([\d,]+) spins, [^\r]*? spins/s, session 1 of [^\r]*)",
                    b"".join(chunks).decode(),
                )
                if len(frames) >= 2:
                    break
                assert time.monotonic() < deadline, b"".join(chunks)
                time.sleep(0.05)
            (first, spins_1), (second, spins_2) = frames[:2]
            assert int(spins_2.replace(",", "")) > int(spins_1.replace(",", "")) > 0
            assert len(first) <= 99 and len(second) <= 99, frames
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
            rf"\r{label}: [\d,]+ spins in [\d.]+ s \([^)]*spins/s\), 1 session *\r\n"
            r"python -m host_sim: interrupted \(Ctrl-C\)\r\n$",
            err,
        ), repr(err[-300:])
    else:
        assert err == "python -m host_sim: interrupted (Ctrl-C)\n"
