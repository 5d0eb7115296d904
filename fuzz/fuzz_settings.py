#!/usr/bin/env python3
"""Fuzz target: read_data_from_file on arbitrary file bytes, then process_data on what
it decoded, against the plain-Python twins (tests/twins.py), which look up os, json and
open where the module looks them up."""
import os
import sys

import atheris

with atheris.instrument_imports():
    import harness
    import twins

import Sorvane  # noqa: E402

TWINS = twins.Twins(Sorvane)
twin_read_data_from_file = TWINS.read_data_from_file
twin_process_data = TWINS.process_data

PATH = os.path.join(harness.WORK, "form_data.txt")


def TestOneInput(data):
    with open(PATH, "wb") as file:
        file.write(data)
    native = harness.outcome(lambda: Sorvane.read_data_from_file(PATH))
    twin = harness.outcome(lambda: twin_read_data_from_file(PATH))
    harness.check(native, twin, "read_data_from_file")
    try:
        decoded = twin_read_data_from_file(PATH)
    except Exception:  # noqa: BLE001 - compared above
        return
    harness.check(harness.outcome(lambda: Sorvane.process_data(decoded)),
                  harness.outcome(lambda: twin_process_data(decoded)), "process_data")


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
