"""The progress line of long estimates and searches.

Spins are counted where they are drawn: at the host's wheel, Percentages.spin_wheel,
which the strategy module looks up at every spin. While a Progress is entered on a
terminal the wheel is wrapped by a counter and a background thread rewrites one line
(with \\r) on that terminal twice a second: spins so far, their rate, the sessions
played and a rough time left. The module's long calls let other threads run, so the
line keeps moving while they work. Anywhere else (a pipe, a file) nothing is wrapped
and nothing is written.
"""

import itertools
import operator
import threading
import time

FAR = 1 << 62  # wheel calls a counter can make: more than any run reaches


def rate_text(spins, seconds):
    rate = spins / seconds if seconds > 0 else 0.0
    for scale, unit in ((1e6, "M "), (1e3, "k ")):
        if rate >= scale:
            return f"{rate / scale:.1f} {unit}spins/s"
    return f"{rate:.0f} spins/s"


def duration_text(seconds):
    seconds = round(seconds)
    if seconds < 60:
        return f"{seconds} s"
    minutes = round(seconds / 60)
    if minutes < 60:
        return f"{minutes} min"
    return f"{minutes // 60} h {minutes % 60} min"


def progress_text(label, spins, seconds, done, total):
    """The line: spins so far, their rate, sessions played and the time left at the pace so far."""
    if done == 0:
        left = "time left not known yet"
    elif done >= total:
        left = "finishing"
    else:
        left = f"about {duration_text(seconds * (total - done) / done)} left"
    return f"{label}: {spins:,} spins, {rate_text(spins, seconds)}, session {done:,} of {total:,}, {left}"


def final_text(label, spins, seconds, done):
    return f"{label}: {spins:,} spins in {seconds:.1f} s ({rate_text(spins, seconds)}), {done:,} sessions"


class Progress:
    """`with Progress(label, total, done, stream, Percentages):` around a long call.

    total: the sessions the call will play; done: a function giving the sessions
    played so far. On a terminal the line appears after the first interval and is
    closed with the final figures when the call ends (or is interrupted).
    """

    def __init__(
        self, label, total, done, stream, wheel_module, interval=0.5, clock=time.monotonic
    ):
        self.label, self.total, self.done = label, total, done
        self.stream, self.wheel_module = stream, wheel_module
        self.interval, self.clock = interval, clock
        self.active = bool(getattr(stream, "isatty", lambda: False)())
        self.left = None  # the counter's supply of calls: FAR minus the spins so far
        self.wheel = None  # the host's wheel, while it is wrapped
        self.counted = None  # the wrapper in its place
        self.width = 0  # characters of the line on the terminal
        self.started = 0.0
        self.stopped = threading.Event()
        self.thread = None

    @property
    def spins(self):
        return 0 if self.left is None else FAR - operator.length_hint(self.left)

    def __enter__(self):
        if not self.active:
            return self
        self.wheel = self.wheel_module.spin_wheel
        # A counter written in C only: each call takes one item of the supply and calls the
        # wheel with it, so that counting adds no Python frame to a spin.
        self.left = itertools.repeat(self.wheel, FAR)
        self.counted = map(operator.call, self.left).__next__
        self.wheel_module.spin_wheel = self.counted
        self.started = self.clock()
        self.thread = threading.Thread(target=self.run, name="progress", daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        if not self.active:
            return False
        self.stopped.set()
        self.thread.join()
        if self.wheel_module.spin_wheel is self.counted:  # unless the caller replaced it meanwhile
            self.wheel_module.spin_wheel = self.wheel
        if self.width:
            self.write(
                final_text(self.label, self.spins, self.clock() - self.started, self.done()) + "\n"
            )
        return False

    def run(self):
        while not self.stopped.wait(self.interval):
            self.show()

    def show(self):
        line = progress_text(
            self.label, self.spins, self.clock() - self.started, self.done(), self.total
        )
        self.write(line)

    def write(self, line):
        text = line.rstrip("\n")
        pad = " " * max(0, self.width - len(text))
        self.stream.write("\r" + text + pad + ("\n" if line.endswith("\n") else ""))
        self.stream.flush()
        self.width = 0 if line.endswith("\n") else len(text)
