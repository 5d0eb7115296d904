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
