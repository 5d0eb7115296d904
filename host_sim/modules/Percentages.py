"""Simulated wheel of the host: a European wheel, pockets 0 to 36, uniform."""
import random

_rng = random.Random()


def seed(value):
    """Seeds the wheel, so that a run can be repeated."""
    _rng.seed(value)


def spin_wheel():
    return _rng.randint(0, 36)
