"""Leak check: repeat a call in rounds and compare the interpreter's allocated blocks."""
import gc
import sys


def assert_no_leak(function, rounds=4, calls_per_round=100, per_call=0.1):
    """Flags a leak only when every round ends with more blocks than the one before.

    Caches of the runtime drift by a block now and then; a leak of one object
    in every 1 / per_call calls or more still shows in every round.
    """
    for _ in range(calls_per_round):  # warm-up: caches, interned names, lazy imports
        function()
    gc.collect()
    counts = [0] * (rounds + 1)  # allocated up front; each stored count is one block itself
    counts[0] = sys.getallocatedblocks()
    for index in range(1, rounds + 1):
        for _ in range(calls_per_round):
            function()
        gc.collect()
        counts[index] = sys.getallocatedblocks()
    growth = [after - before - 1 for before, after in zip(counts, counts[1:])]
    threshold = max(1, int(calls_per_round * per_call))
    assert not all(delta >= threshold for delta in growth), \
        f"allocated blocks grew every round: {growth}"


def raising(function, *exceptions):
    """Wraps a call that is expected to raise one of the exceptions."""
    def call():
        try:
            function()
        except exceptions:
            return
        raise AssertionError("expected an exception")
    return call
