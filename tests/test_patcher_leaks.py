"""Add_strategy_Sorvane's operations and re-imports leave the allocated blocks flat."""
import contextlib
import importlib
import sys

import Add_strategy_Sorvane as patcher
from leakcheck import assert_no_leak, raising

B = "\nBLOCK\n"
PAGE = "A\nl1\nl2\nl3\nf() {\n}\n<div m>\n</div>\nz\n"


class Discard:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


def reset(path):
    with open(path, "w") as file:
        file.write(PAGE)


def test_insertion_paths(tmp_path):
    path = str(tmp_path / "page.html")
    missing = str(tmp_path / "missing.html")

    def insert(operation, target, block=B):
        reset(path)
        getattr(patcher, operation)(path, block, target)

    with contextlib.redirect_stdout(Discard()):
        for operation in ("add_code_after_line", "add_code_after_two_lines",
                          "add_code_after_three_lines"):
            assert_no_leak(lambda: insert(operation, "A"), calls_per_round=200)
            assert_no_leak(lambda: insert(operation, "absent"), calls_per_round=200)
            assert_no_leak(lambda: insert(operation, "A", 7), calls_per_round=200)
            assert_no_leak(lambda: getattr(patcher, operation)(missing, B, "A"))
            assert_no_leak(raising(lambda: getattr(patcher, operation)(missing), TypeError))


def test_removal_paths(tmp_path):
    path = str(tmp_path / "scripts.js")

    def remove(markers):
        reset(path)
        patcher.delete_blocks_from_js_file(path, markers)
        reset(path)
        patcher.delete_blocks_from_html_file(path, markers)

    assert_no_leak(lambda: remove(["f()", "<div m"]), calls_per_round=200)
    assert_no_leak(raising(lambda: remove(["zz", 5]), TypeError), calls_per_round=200)
    assert_no_leak(raising(lambda: patcher.delete_blocks_from_js_file(str(tmp_path / "no"), []),
                           FileNotFoundError))


def test_reimport_and_reload():
    def reimport():
        del sys.modules["Add_strategy_Sorvane"]
        assert importlib.import_module("Add_strategy_Sorvane") is patcher

    # In a long-lived process the import system's own caches (finders, import hooks)
    # grow by a fraction of a block per import now and then; a module object or state
    # left behind by every import is a block or more per call.
    assert_no_leak(reimport, per_call=0.5)
    assert_no_leak(lambda: importlib.reload(patcher), per_call=0.5)
