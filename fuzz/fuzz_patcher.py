#!/usr/bin/env python3
"""Fuzz target: the insertion and removal operations on arbitrary file contents,
anchors, blocks and markers, against the plain-Python twins (testkit/twins.py), which
look up print and open where the module looks them up: same file bytes, same printed
line, same error."""

import os
import sys

import atheris

with atheris.instrument_imports():
    from fuzz import harness
    from testkit import twins
    from testkit.twins import FOLLOWING, TOKENS

import Add_strategy_Sorvane as patcher

TWINS = twins.Twins(patcher)

PATH = os.path.join(harness.WORK, "page.html")
OPERATIONS = sorted(FOLLOWING) + sorted(TOKENS)
PIECES = ["<div", "</div>", "{", "}", "\n", "\r\n", "anchor", " ", "x"]


def text(fdp):
    """Short text, now and then built of the pieces that matter to the operations."""
    if fdp.ConsumeBool():
        return "".join(
            PIECES[fdp.ConsumeIntInRange(0, len(PIECES) - 1)]
            for _ in range(fdp.ConsumeIntInRange(0, 6))
        )
    return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 12))


def run(call, content):
    with open(PATH, "wb") as file:
        file.write(content)
    result = harness.outcome(call)
    with open(PATH, "rb") as file:
        return result, file.read(), sorted(os.listdir(harness.WORK))


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    operation = OPERATIONS[fdp.ConsumeIntInRange(0, len(OPERATIONS) - 1)]
    if operation in FOLLOWING:
        block, anchor = text(fdp), text(fdp)
        native = lambda: getattr(patcher, operation)(PATH, block, anchor)
        twin = lambda: getattr(TWINS, operation)(PATH, block, anchor)
    else:
        markers = [text(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))]
        native = lambda: getattr(patcher, operation)(PATH, markers)
        twin = lambda: getattr(TWINS, operation)(PATH, markers)
    content = fdp.ConsumeBytes(fdp.remaining_bytes())
    harness.check(run(native, content), run(twin, content), operation)


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
