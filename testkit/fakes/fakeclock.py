"""A virtual clock to put in place of the module's `time` (`Sorvane.time = FakeTime()`).

`sleep` never waits: it is recorded in the fake host's trace as the operation
"sleep" (so pauses show up between the host calls around them, and a test can
script `HOST.handlers["sleep"]`), then moves the clock on. `time` reads the
clock; `advance` stands for time spent inside a host operation.
"""

from testkit.fakes.fakehost import HOST


class FakeTime:
    def __init__(self, start=1000.0):
        self.now = start

    def time(self):
        return self.now

    def sleep(self, seconds):
        HOST.call("sleep", seconds)
        self.now += seconds

    def advance(self, seconds):
        self.now += seconds
