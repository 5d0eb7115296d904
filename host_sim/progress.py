"""The progress line of long estimates and searches.

The strategy module counts its own work: at the pauses a long run already makes (a few
thousand spins apart) it keeps the spins and the sessions played so far, which its private
function `_progress()` returns as (spins, sessions) without running any Python code. Nothing
is wrapped around the wheel or the simulator.

While a Progress is entered on a terminal, a background thread reads that count twice a
second and rewrites one line (with \\r) on the terminal: spins so far, their rate, the
sessions played and the time left. The time left is the time so far scaled by the work left:
the exact expected spins of the whole run (host_sim/odds.py) against the spins played. The
line is cut to the terminal's width less one column, so that it never wraps. The module's
long calls let other threads run at those pauses, so the line keeps moving while they work.
Anywhere else (a pipe, a file) no thread runs and nothing is written.
"""

import collections
import os
import threading
import time

PACE_SHARE = 0.25  # the time left goes at the pace of the last quarter of the run so far
PACE_SECONDS = 2.0  # and of at least two seconds


def rate_text(spins, seconds):
    rate = spins / seconds if seconds > 0 else 0.0
    for scale, unit in ((1e6, "M "), (1e3, "k ")):
        if rate >= scale:
            return f"{rate / scale:.1f} {unit}spins/s"
    return f"{rate:.0f} spins/s"


def duration_text(seconds):
    """To a tenth of a second below ten seconds, to the second below ten minutes, to the
    minute above: within 5 % either way from a second on."""
    if seconds < 9.95:
        return f"{seconds:.1f} s"
    seconds = round(seconds)
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 600:
        return f"{seconds // 60} min {seconds % 60} s"
    minutes = round(seconds / 60)
    if minutes < 60:
        return f"{minutes} min"
    return f"{minutes // 60} h {minutes % 60} min"


def time_left(seconds, spins, total_spins, since=(0.0, 0)):
    """Seconds left: the spins still expected (the expected total less those played) at the
    pace since `since`, an earlier (seconds, spins) of the run (by default its start); None
    while nothing is known (no spin yet, or no expected total)."""
    if not spins or not total_spins or seconds <= 0:
        return None
    then, played = since
    if seconds <= then or spins <= played:
        then, played = 0.0, 0
    return max(0.0, (total_spins - spins) * (seconds - then) / (spins - played))


def progress_text(label, spins, seconds, done, total, total_spins, width=None, since=(0.0, 0)):
    """The line: spins so far, their rate, the session under way and the time left (at the
    pace since `since`). Where it is wider than `width` allows, the rate goes first, then the
    session, so that the spins and the time left stay in view; what still does not fit is
    cut."""
    left = time_left(seconds, spins, total_spins, since)
    if done >= total or (left is not None and left == 0):
        left_text = "finishing"
    elif left is None:
        left_text = "time left not known yet"
    else:
        left_text = f"about {duration_text(left)} left"
    spun = f"{label}: {spins:,} spins"
    rate = rate_text(spins, seconds)
    session = f"session {done:,} of {total:,}"
    for parts in ((spun, rate, session, left_text), (spun, session, left_text), (spun, left_text)):
        line = ", ".join(parts)
        if width is None or len(line) <= room(width):
            return line
    return fit(line, width)


def final_text(label, spins, seconds, done):
    sessions = "session" if done == 1 else "sessions"
    return f"{label}: {spins:,} spins in {seconds:.1f} s ({rate_text(spins, seconds)}), {done:,} {sessions}"


def room(width):
    """Characters a line may have on a terminal of `width` columns: never its last column,
    where a terminal would wrap."""
    return max(1, width - 1)


def fit(text, width):
    """The text cut to fit a terminal of `width` columns."""
    return text if len(text) <= room(width) else text[: room(width) - 1] + "…"


def terminal_width(stream, fallback=80):
    try:
        return os.get_terminal_size(stream.fileno()).columns or fallback
    except (AttributeError, OSError, ValueError):
        return fallback


class Progress:
    """`with Progress(label, total, total_spins, stream, count):` around a long call.

    total: the sessions the call will play; total_spins: the spins it is expected to play
    (None where no exact figure is known); count: the engine's `_progress`, giving
    (spins, sessions) so far. On a terminal the line appears after the first interval and is
    closed with the final figures when the call ends (or is interrupted).
    """

    def __init__(
        self,
        label,
        total,
        total_spins,
        stream,
        count,
        interval=0.5,
        clock=time.monotonic,
        width=None,
    ):
        self.label, self.total, self.total_spins = label, total, total_spins
        self.stream, self.count = stream, count
        self.interval, self.clock = interval, clock
        self.width = width if width is not None else lambda: terminal_width(stream)
        self.active = bool(getattr(stream, "isatty", lambda: False)())
        self.start = (0, 0)  # the count when the call began
        self.shown = 0  # characters of the line on the terminal
        self.started = 0.0
        self.stopped = threading.Event()
        self.thread = None
        self.readings = collections.deque()  # (seconds, spins) of the recent lines

    def counted(self):
        """(spins, sessions) of this call so far."""
        spins, sessions = self.count()
        return spins - self.start[0], sessions - self.start[1]

    def __enter__(self):
        if not self.active:
            return self
        self.start = self.count()
        self.started = self.clock()
        self.thread = threading.Thread(target=self.run, name="progress", daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        if not self.active:
            return False
        self.stopped.set()
        self.thread.join()
        if self.shown:
            spins, done = self.counted()
            self.write(final_text(self.label, spins, self.clock() - self.started, done), True)
        return False

    def run(self):
        while not self.stopped.wait(self.interval):
            self.show()

    def since(self, seconds, spins):
        """The (seconds, spins) the pace is taken from: the last reading at least PACE_SHARE of
        the run (and PACE_SECONDS) before this one, else the start. The recent pace follows a
        search into candidates whose spins cost less or more than the first ones'."""
        self.readings.append((seconds, spins))
        back = seconds - max(PACE_SECONDS, PACE_SHARE * seconds)
        while len(self.readings) > 1 and self.readings[1][0] <= back:
            self.readings.popleft()
        return self.readings[0] if self.readings[0][0] <= back else (0.0, 0)

    def show(self):
        spins, done = self.counted()
        seconds = self.clock() - self.started
        width = self.width()
        since = self.since(seconds, spins)
        line = progress_text(
            self.label, spins, seconds, done, self.total, self.total_spins, width, since
        )
        self.write(line, width=width)

    def write(self, text, last=False, width=None):
        width = self.width() if width is None else width
        text = fit(text, width)
        # blanks over the rest of the last line, never into the terminal's last column
        pad = " " * max(0, min(self.shown, room(width)) - len(text))
        self.stream.write("\r" + text + pad + ("\n" if last else ""))
        self.stream.flush()
        self.shown = 0 if last else len(text)
