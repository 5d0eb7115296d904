"""Add_strategy_Sorvane keeps its interned names in its module state, and a later import of
the kept module gives it a new state block. The operations must find their names at every
moment of such an import: while the kept module is handed out and has no block yet, and
after a re-import that a call of the operations itself set off, which frees the block the
call started with (the sanitizer build sees any use of the freed block)."""

import importlib
import importlib.machinery
import importlib.util
import sys

import pytest

import Add_strategy_Sorvane as patcher

NAME = "Add_strategy_Sorvane"
PAGE = "A\nl1\n"
BLOCK = "\nBLOCK\n"
INSERTED = "A\nBLOCK\nl1\n"


def reimport():
    """What a host does to load the module again: the same module object comes back."""
    del sys.modules[NAME]
    assert importlib.import_module(NAME) is patcher


# Each operation on `path`, and the file it leaves from PAGE.
OPERATIONS = {
    "insertion": (lambda path: patcher.add_code_after_line(path, BLOCK, "A"), INSERTED),
    "removal": (lambda path: patcher.delete_blocks_from_js_file(path, ["l1"]), "A\n"),
}


@pytest.mark.parametrize("operation", OPERATIONS)
def test_operations_run_while_an_import_hands_the_kept_module_out(tmp_path, operation):
    call, expected = OPERATIONS[operation]
    path = tmp_path / "page.txt"
    path.write_text(PAGE)
    origin = patcher.__spec__.origin
    calls = []

    class CallingLoader(importlib.machinery.ExtensionFileLoader):
        # Between the runtime's create and exec steps of the import.
        def create_module(self, spec):
            module = super().create_module(spec)
            calls.append(module is patcher)
            call(str(path))
            return module

    loader = CallingLoader(NAME, origin)
    spec = importlib.util.spec_from_file_location(NAME, origin, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    assert (module, calls) == (patcher, [True])
    assert path.read_text() == expected
    call(str(path))  # and after the import, from the new block
    assert path.read_text() == (
        INSERTED.replace("BLOCK\n", "BLOCK\nBLOCK\n") if operation == "insertion" else "A\n"
    )


@pytest.mark.parametrize("operation", OPERATIONS)
def test_an_operation_that_sets_off_a_reimport_goes_on_with_its_names(
    tmp_path, operation, monkeypatch
):
    call, expected = OPERATIONS[operation]
    path = tmp_path / "page.txt"
    path.write_text(PAGE)
    opened = []

    def reimporting_open(file, mode="r", *args, **kwargs):
        # The operation asks for open() between its other look-ups (close, readlines, the
        # file's os functions); each time the kept module moves to a new state block.
        reimport()
        opened.append(mode)
        return open(file, mode, *args, **kwargs)

    monkeypatch.setattr(patcher, "open", reimporting_open, raising=False)
    call(str(path))
    monkeypatch.delattr(patcher, "open")
    # The read, the probe for writing, the temporary file.
    assert opened == ["r", "a", "x"]
    assert path.read_text() == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == ["page.txt"]
