#!/usr/bin/env python3
"""Fuzz target: Sorvane_Simulator and Sorvane_Percentage on arbitrary numbers and wheel
results, against the plain-Python twins (testkit/twins.py): same answer or error, same
printed line, same wheel calls."""

import fractions
import sys

import atheris

with atheris.instrument_imports():
    from fuzz import harness
    from testkit import twins

import Percentages
import Sorvane

# The twins spin the host's wheel as the module does, Percentages.spin_wheel read at each
# spin; the estimate runs the twins' own simulator.
TWINS = twins.Twins(Percentages=Percentages)

MAX_SPINS = 400  # per call: the wheel then raises, on both sides at the same spin


class Real(float):
    """A float the fast path does not take."""


def number(fdp):
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind == 0:
        return fdp.ConsumeIntInRange(-1000, 1000)
    if kind == 1:
        return fdp.ConsumeIntInRange(-(2**62), 2**62)  # also beyond the exact range
    if kind == 2:
        return fdp.ConsumeFloat()  # nan, inf, subnormal, anything
    if kind == 3:
        return round(fdp.ConsumeFloatInRange(-1000.0, 1000.0), fdp.ConsumeIntInRange(0, 3))
    if kind == 4:
        return fractions.Fraction(fdp.ConsumeIntInRange(-500, 500), fdp.ConsumeIntInRange(1, 8))
    if kind == 5:
        return Real(fdp.ConsumeFloatInRange(-100.0, 100.0))
    if kind == 6:
        return fdp.ConsumeBool()
    return fdp.ConsumeIntInRange(1, 5) * 2 ** fdp.ConsumeIntInRange(40, 56)


def pocket(fdp):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind <= 5:
        return fdp.ConsumeIntInRange(0, 37)
    if kind == 6:
        return float(fdp.ConsumeIntInRange(0, 37)) + (0.5 if fdp.ConsumeBool() else 0.0)
    if kind == 7:
        return fdp.ConsumeBool()
    if kind == 8:
        return None
    return str(fdp.ConsumeIntInRange(0, 37))


class Wheel:
    def __init__(self, results):
        self.results = results
        self.calls = 0

    def __call__(self):
        if self.calls == MAX_SPINS:
            raise harness.Exhausted("no more results")
        result = self.results[self.calls % len(self.results)]
        self.calls += 1
        return result


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    args = [number(fdp) for _ in range(4)]
    results = [pocket(fdp) for _ in range(fdp.ConsumeIntInRange(1, 40))]
    estimate = fdp.ConsumeIntInRange(0, 63) == 63  # 10000 sessions: kept rare
    sides = []
    for side in ("native", "twin"):
        wheel = Wheel(results)
        Percentages.spin_wheel = wheel
        module = Sorvane if side == "native" else TWINS
        function = module.Sorvane_Percentage if estimate else module.Sorvane_Simulator
        call = lambda: function(*args)  # noqa: B023 - called in this iteration
        sides.append((harness.outcome(call), wheel.calls))
    harness.check(sides[0], sides[1], f"{'estimate' if estimate else 'simulator'}{tuple(args)!r}")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
