"""Add_strategy_Sorvane's operations against a plain-Python twin, on generated files."""

import contextlib
import io
import os
import tempfile

from hypothesis import given, settings, strategies as st

import Add_strategy_Sorvane as patcher
from testkit import twins

TWINS = twins.Twins(patcher)  # print and open looked up where the module looks them up


PIECES = ["A", "Ab", "x", " ", "<div", "</div>", "{", "}", "m", "\n", "\n", "\r\n", "\r"]
content = st.lists(st.sampled_from(PIECES), max_size=30).map("".join)
short_text = st.lists(st.sampled_from(["A", "b", " ", "\n", "m", "{"]), max_size=3).map("".join)


def run_both(content_text, native, twin):
    """Runs both on equal files; returns (bytes, printed) of each."""
    results = []
    with tempfile.TemporaryDirectory() as folder:
        for index, function in enumerate((native, twin)):
            path = os.path.join(folder, f"f{index}.txt")
            with open(path, "wb") as file:
                file.write(content_text.encode())
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                function(path)
            with open(path, "rb") as file:
                results.append((file.read(), out.getvalue()))
    return results


@settings(max_examples=300, deadline=None)
@given(content, st.sampled_from(sorted(twins.FOLLOWING)), short_text, short_text)
def test_insertion_matches_the_twin(text, operation, block, target):
    native, twin = run_both(
        text,
        lambda path: getattr(patcher, operation)(path, block, target),
        lambda path: getattr(TWINS, operation)(path, block, target),
    )
    assert native == twin


@settings(max_examples=300, deadline=None)
@given(content, st.sampled_from(sorted(twins.TOKENS)), st.lists(short_text, max_size=3))
def test_removal_matches_the_twin(text, operation, markers):
    native, twin = run_both(
        text,
        lambda path: getattr(patcher, operation)(path, markers),
        lambda path: getattr(TWINS, operation)(path, markers),
    )
    assert native == twin
