"""A virtual clock for running live sessions without waiting.

A live session paces itself with `time.sleep` and measures itself with
`time.time`, both looked up on the module's `time` global at each call. A host
that tests sessions puts a clock in its place:

    clock = VirtualClock()
    Sorvane.time = clock          # time.sleep advances it, time.time reads it
    try:
        Sorvane.Sorvane_Strategy(...)
    finally:
        Sorvane.time = real_time

Nothing ever waits for real, so a session of hundreds of spins takes seconds.
The simulated table shares the clock: its betting windows open and close on
it, and its waits and screen reads advance it. The session dates its record
with `datetime.now()`, looked up the same way; `Sorvane.datetime =
clock.datetime` dates it on the clock too.
"""

import datetime as _datetime
import threading
import time as _real_time


class VirtualClock:
    """Seconds since the epoch, advanced only by `sleep` and `advance`."""

    def __init__(self, start=None):
        self._now = float(_real_time.time() if start is None else start)
        self.start = self._now
        self.slept = 0.0  # seconds handed to sleep(), the session's own pacing
        clock = self

        class datetime(_datetime.datetime):
            """datetime whose now() and today() read this clock."""

            @classmethod
            def now(cls, tz=None):
                return cls.fromtimestamp(clock.time(), tz)

            @classmethod
            def today(cls):
                return cls.fromtimestamp(clock.time())

        self.datetime = datetime

    def time(self):
        return self._now

    def sleep(self, seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self.slept += seconds
        self._now += seconds

    def advance(self, seconds):
        """Time spent inside a host operation (a screen read, a click)."""
        if seconds < 0:
            raise ValueError("cannot go back in time")
        self._now += seconds

    def advance_to(self, moment):
        if moment > self._now:
            self._now = float(moment)

    def elapsed(self):
        return self._now - self.start

    def __repr__(self):
        return f"VirtualClock(elapsed={self.elapsed():.2f}s)"


class PacedClock(VirtualClock):
    """A virtual clock that a person can watch: it runs `speed` times faster than
    real time (None: as fast as it can).

    Every step of the clock (a pause of the session, time spent in a table
    operation) waits in real time until the real clock has caught up with
    step / speed. `stop()` ends such a wait at once and lets the clock run
    as fast as it can from then on, so that a session the host stops reaches
    its next table operation (which refuses it) without delay. Time the
    session spends elsewhere is not made up for later.
    """

    def __init__(self, speed=None, start=None):
        super().__init__(start)
        self.speed = speed
        self._stop = threading.Event()
        self._real_anchor = _real_time.monotonic()
        self._virtual_anchor = self._now

    def stop(self, reason=None):
        self._stop.set()

    @property
    def stopped(self):
        return self._stop.is_set()

    def _pace(self):
        if self.speed is None or self._stop.is_set():
            return
        now = _real_time.monotonic()
        due = self._real_anchor + (self._now - self._virtual_anchor) / self.speed
        if due > now:
            self._stop.wait(due - now)
        elif now - due > 0.25:  # behind by more than a moment: do not rush to catch up
            self._real_anchor, self._virtual_anchor = now, self._now

    def sleep(self, seconds):
        super().sleep(seconds)
        self._pace()

    def advance(self, seconds):
        super().advance(seconds)
        self._pace()

    def advance_to(self, moment):
        super().advance_to(moment)
        self._pace()
