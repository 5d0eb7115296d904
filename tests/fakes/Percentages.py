"""Fake of the host's `Percentages`: the simulated wheel."""
from fakehost import make_operation

spin_wheel = make_operation("spin_wheel")
