"""A long sweep of the native round2 against the runtime's round(x, 2).

Usage: python -m bench.round2_sweep [--count N] [--seed S] [--module-dir DIR]

The test suite checks about two million doubles (tests/common/test_rounding.py); this sweep
checks N more (default 20 million) in chunks, of three kinds in turn: random mantissas
and exponents across the native range, cents and half cents with their neighbours, and
random bit patterns. Compares bit for bit, prints the first mismatches and exits 1 if
there are any. Needs the test-only module `_sorvane_probe` of a build
(<build dir>/test_modules).
"""

import argparse
import importlib.util
import itertools
import math
import os
import random
import sys
import time
from array import array
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CHUNK = 200_000


def load_probe(module_dir):
    found = sorted((Path(module_dir).parent / "test_modules").glob("_sorvane_probe*"))
    if not found:
        sys.exit(f"_sorvane_probe is not built beside {module_dir}")
    spec = importlib.util.spec_from_file_location("_sorvane_probe", found[0])
    probe = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(probe)
    return probe


def chunks(rng):
    ldexp = math.ldexp
    nextafter = math.nextafter
    while True:
        yield [
            ldexp(rng.random() + 0.5, rng.randrange(-30, 47)) * rng.choice((1, -1))
            for _ in range(CHUNK)
        ]
        values = []
        for _ in range(CHUNK // 4):
            x = rng.randrange(-(10**12), 10**12) / 1000
            values += (
                x,
                nextafter(x, math.inf),
                nextafter(x, -math.inf),
                rng.randrange(-(10**12), 10**12) / 100,
            )
        yield values
        yield array("d", rng.randbytes(8 * CHUNK)).tolist()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=20_000_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument(
        "--module-dir",
        default=os.environ.get("SORVANE_MODULE_DIR", str(ROOT / "build" / "py3.12" / "modules")),
    )
    args = parser.parse_args()
    probe = load_probe(args.module_dir)
    rng = random.Random(args.seed)
    checked = 0
    mismatches = []
    start = time.perf_counter()
    for values in chunks(rng):
        if checked >= args.count:
            break
        expected = array("d", map(round, values, itertools.repeat(2)))
        got = array("d", map(probe.round2, values))
        if got.tobytes() != expected.tobytes():
            mismatches += [
                (x, g, e)
                for x, g, e in zip(values, got, expected, strict=True)
                if array("d", [g]).tobytes() != array("d", [e]).tobytes()
            ]
        checked += len(values)
    print(
        f"{checked} doubles checked in {time.perf_counter() - start:.1f} s, "
        f"{len(mismatches)} mismatches"
    )
    for x, got, expected in mismatches[:10]:
        print(f"  round({x!r}, 2): native {got!r}, runtime {expected!r}")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
