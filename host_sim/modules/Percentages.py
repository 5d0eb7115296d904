"""Simulated wheel of the host: a European wheel, pockets 0 to 36, uniform."""

import random

_rng = random.Random()
_bits = _rng.getrandbits


def seed(value):
    """Seeds the wheel, so that a run can be repeated."""
    _rng.seed(value)


def spin_wheel():
    # Six random bits give 0 to 63; drawing again above 36 keeps the pockets uniform.
    while True:
        pocket = _bits(6)
        if pocket < 37:
            return pocket
