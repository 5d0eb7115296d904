"""Fake of the host's `Percentages`: the simulated wheel."""

from testkit.fakes.fakehost import make_operation

spin_wheel = make_operation("spin_wheel")
