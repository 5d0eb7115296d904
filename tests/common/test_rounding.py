"""The native round2 of the fast path against the runtime's round(x, 2).

The module does not expose it; the test-only module `_sorvane_probe`, built beside the
modules in `<build dir>/test_modules`, lends it. Results are compared bit for bit, so the
sign of a zero counts.
"""

import importlib.machinery
import importlib.util
import itertools
import math
import random
import struct
from array import array

import pytest

EXACT_BOUND = 2.0**46  # round2_exact applies below this magnitude


@pytest.fixture(scope="module")
def probe(test_module_dir):
    folder = test_module_dir
    # the extension module itself, not what the linker writes beside it (a .pdb on Windows)
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    found = sorted(p for p in folder.glob("_sorvane_probe*") if p.name.endswith(suffixes))
    assert found, f"the test-only module _sorvane_probe is not built in {folder}"
    spec = importlib.util.spec_from_file_location("_sorvane_probe", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def bits(values):
    return array("d", values).tobytes()


def assert_same_as_runtime(probe, values):
    expected = bits(map(round, values, itertools.repeat(2)))
    got = bits(map(probe.round2, values))
    if got != expected:
        for x in values:
            assert struct.pack("d", probe.round2(x)) == struct.pack("d", round(x, 2)), x


@pytest.mark.parametrize(
    "x, rounded",
    [
        (2.675, 2.67),
        (1.005, 1.0),
        (353.765, 353.76),
        (0.125, 0.12),
        (0.375, 0.38),
        (-2.675, -2.67),
        (-0.125, -0.12),
        (0.625, 0.62),
        (0.875, 0.88),
        (100.456, 100.46),
        (-0.001, -0.0),
        (-0.0, -0.0),
        (0.0, 0.0),
        (0.005, 0.01),
        (5e-324, 0.0),
        (-5e-324, -0.0),
        (0.3, 0.3),
        (110.0, 110.0),
        (1e-3, 0.0),
    ],
)
def test_classic_cases(probe, x, rounded):
    assert struct.pack("d", probe.round2(x)) == struct.pack("d", rounded)
    assert struct.pack("d", probe.round2(x)) == struct.pack("d", round(x, 2))


@pytest.mark.parametrize(
    "x",
    [
        EXACT_BOUND,
        -EXACT_BOUND,
        math.nextafter(EXACT_BOUND, 0),
        2.0**52 + 0.5 + 2.0**51,
        1e300,
        -1e300,
        math.inf,
        -math.inf,
        math.nan,
        1.7976931348623157e308,
    ],
)
def test_edges_of_the_native_range(probe, x):
    native = probe.round2_exact(x)
    if math.isfinite(x) and abs(x) < EXACT_BOUND:
        assert struct.pack("d", native) == struct.pack("d", round(x, 2))
    else:
        assert native is None  # left to the runtime
    assert struct.pack("d", probe.round2(x)) == struct.pack("d", round(x, 2))


def test_random_doubles_of_every_magnitude(probe):
    """600000 doubles with random mantissas and exponents across the native range."""
    rng = random.Random(20240601)
    ldexp = math.ldexp
    values = [
        ldexp(rng.random() + 0.5, rng.randrange(-30, 47)) * rng.choice((1, -1))
        for _ in range(600_000)
    ]
    assert_same_as_runtime(probe, values)


def test_money_values_and_ties(probe):
    """Cents, half cents and near misses of them, where the rounding decides."""
    rng = random.Random(7)
    values = []
    for _ in range(200_000):
        cents = rng.randrange(-(10**9), 10**9)
        x = cents / 1000  # half cents and tenths of cents
        values += (x, math.nextafter(x, math.inf), math.nextafter(x, -math.inf), cents / 100)
    # exact binary ties: odd multiples of 1/8 round to even cents
    values += [k / 8 for k in range(-8001, 8001, 2)]
    assert_same_as_runtime(probe, values)


def test_random_bit_patterns(probe):
    """Doubles of any bit pattern, NaNs and infinities included (those go to the runtime)."""
    rng = random.Random(99)
    values = array("d", rng.randbytes(8 * 30_000)).tolist()
    assert_same_as_runtime(probe, values)
