"""The simulator and the estimate as plain Python, as a module of the host would hold them.

The benchmark's yardstick for the native module: the twins of testkit/twins.py, defined here
with this module's namespace as their globals, so that they make the same look-ups at call
time as the module (`Percentages.spin_wheel` at each spin, `Sorvane_Simulator` at each
session) and the same wheel calls in the same order. `Percentages` is bound by the caller
(`bind`).
"""

from testkit import twins

Percentages = None


def bind(percentages_module):
    global Percentages
    Percentages = percentages_module


twins.install(globals(), ["Sorvane_Simulator", "estimate", "Sorvane_Percentage"])
