"""Add_strategy_Sorvane's operations against a plain-Python twin, on generated files."""
import contextlib
import io
import os
import tempfile

from hypothesis import given, settings, strategies as st

import Add_strategy_Sorvane as patcher

FOLLOWING = {"add_code_after_line": 0, "add_code_after_two_lines": 1, "add_code_after_three_lines": 3}
TOKENS = {"delete_blocks_from_html_file": ("<div", "</div>"), "delete_blocks_from_js_file": ("{", "}")}


def model_insert(following, file_path, code_to_add, target_line):
    try:
        with open(file_path, "r") as file:
            lines = file.readlines()
        new_lines = []
        found = False
        for i, line in enumerate(lines):
            new_lines.append(line)
            if target_line in line and not found:
                if following == 0 and line.endswith("\n"):
                    new_lines[-1] = line.rstrip("\n")
                new_lines.extend(lines[i + 1:i + 1 + following])
                new_lines.append(code_to_add)
                found = True
        if not found:
            print("Target line '" + target_line + "' not found in file. Code not added.")
            return
        with open(file_path, "w") as file:
            file.writelines(new_lines)
    except Exception as e:
        print("An error occurred: " + str(e))


def model_remove(tokens, file_path, start_markers):
    opening, closing = tokens
    with open(file_path, "r") as file:
        lines = file.readlines()
    new_lines = []
    in_block = False
    balance = 0
    for line in lines:
        if any(marker in line for marker in start_markers):
            in_block = True
            balance = 0
        if in_block:
            balance += line.count(opening) - line.count(closing)
            if balance <= 0:
                in_block = False
        else:
            new_lines.append(line)
    with open(file_path, "w") as file:
        file.writelines(new_lines)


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
@given(content, st.sampled_from(sorted(FOLLOWING)), short_text, short_text)
def test_insertion_matches_the_twin(text, operation, block, target):
    native, twin = run_both(
        text,
        lambda path: getattr(patcher, operation)(path, block, target),
        lambda path: model_insert(FOLLOWING[operation], path, block, target),
    )
    assert native == twin


@settings(max_examples=300, deadline=None)
@given(content, st.sampled_from(sorted(TOKENS)), st.lists(short_text, max_size=3))
def test_removal_matches_the_twin(text, operation, markers):
    native, twin = run_both(
        text,
        lambda path: getattr(patcher, operation)(path, markers),
        lambda path: model_remove(TOKENS[operation], path, markers),
    )
    assert native == twin
