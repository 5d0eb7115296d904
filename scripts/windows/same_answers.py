"""Prints what the strategy engine answers for fixed seeds and values, one line each, so that
the Windows stage can compare the Windows build's answers with the Linux build's byte for byte:
estimates, a simulated session's result, and the error that a base unit of 0 raises.

    python same_answers.py [MODULE_DIR]    (default: the installed modules)
"""

import io
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [*sys.argv[1:], str(ROOT / "host_sim" / "modules"), str(ROOT)]

import Percentages  # the simulated host's wheel, before the engine
import Sorvane

CASES = [  # (seed, function, arguments)
    (2025, "Sorvane_Percentage", (1, 1000, 100, 500)),
    (7, "Sorvane_Percentage", (0.5, 200.0, 25, 100)),
    (2025, "Sorvane_Simulator", (1, 1000, 100, 500)),
    (2025, "Sorvane_Percentage", (0, 1000, 100, 500)),
]

for seed, name, args in CASES:
    Percentages.seed(seed)
    real, sys.stdout = sys.stdout, io.StringIO()  # the engine's progress line
    try:
        answer = repr(getattr(Sorvane, name)(*args))
    except Exception as error:  # noqa: BLE001  the error is the answer here
        answer = f"{type(error).__name__}: {error}"
    finally:
        sys.stdout = real
    print(f"seed {seed}: {name}{args} -> {answer}")
