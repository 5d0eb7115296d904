"""The anchored insertion operations of Add_strategy_Sorvane on small files."""

import os
import stat
import sys

import pytest

import Add_strategy_Sorvane as patcher
from testkit import signatures
from testkit.support import UNDECODABLE, on_disk, runtime_error

B = "\nBLOCK\n"
OPERATIONS = signatures.INSERTIONS


def error_text(action):
    """The runtime's own message for the error that `action` raises."""
    return runtime_error(action)[1]


@pytest.fixture
def edit(tmp_path, capsys):
    """Writes `content` (bytes) to a file, runs the operation, returns (bytes after, printed)."""
    path = tmp_path / "page.txt"

    def run(operation, content, target, block=B):
        path.write_bytes(content)
        result = getattr(patcher, operation)(str(path), block, target)
        assert result is None
        return path.read_bytes(), capsys.readouterr().out

    run.path = path
    return run


@pytest.mark.parametrize(
    "operation, content, target, block, expected",
    [
        # A', B, L1, ...: the anchor line loses its break, the block follows.
        ("add_code_after_line", "top\nxAx\nl1\nl2\n", "A", B, "top\nxAx" + B + "l1\nl2\n"),
        ("add_code_after_line", "A1\nA2\nA3\n", "A", B, "A1" + B + "A2\nA3\n"),
        ("add_code_after_line", "top\nA", "A", B, "top\nA" + B),
        ("add_code_after_line", "top\nA\n", "A", B, "top\nA" + B),
        ("add_code_after_line", "A\nl1\n", "A", "+X", "A+Xl1\n"),
        ("add_code_after_line", "A\nl1\n", "A", "X\n", "AX\nl1\n"),
        ("add_code_after_line", "first\nA\n", "", B, "first" + B + "A\n"),
        # The line break takes part in the match: "A\n" skips the unterminated last line.
        ("add_code_after_line", "xA\nA\n", "A\n", B, "xA" + B + "A\n"),
        ("add_code_after_line", "  pad  \n", "d  ", B, "  pad  " + B),
        # A, L1, B, L1, L2, ...: the copied line comes again after the block.
        ("add_code_after_two_lines", "top\nA\nl1\nl2\n", "A", B, "top\nA\nl1\n" + B + "l1\nl2\n"),
        ("add_code_after_two_lines", "A\nl1", "A", B, "A\nl1" + B + "l1"),
        ("add_code_after_two_lines", "top\nA", "A", B, "top\nA" + B),
        ("add_code_after_two_lines", "top\nA\n", "A", B, "top\nA\n" + B),
        ("add_code_after_two_lines", "A\nl1\nA\nl2\n", "A", B, "A\nl1\n" + B + "l1\nA\nl2\n"),
        # A, L1, L2, L3, B, L1, L2, L3, L4, ...
        (
            "add_code_after_three_lines",
            "A\nl1\nl2\nl3\nl4\n",
            "A",
            B,
            "A\nl1\nl2\nl3\n" + B + "l1\nl2\nl3\nl4\n",
        ),
        (
            "add_code_after_three_lines",
            "A\nl1\nl2\nl3\n",
            "A",
            B,
            "A\nl1\nl2\nl3\n" + B + "l1\nl2\nl3\n",
        ),
        # Fewer than three lines after the anchor: those that exist are copied.
        ("add_code_after_three_lines", "A\nl1\nl2\n", "A", B, "A\nl1\nl2\n" + B + "l1\nl2\n"),
        ("add_code_after_three_lines", "A\nl1", "A", B, "A\nl1" + B + "l1"),
        ("add_code_after_three_lines", "top\nA", "A", B, "top\nA" + B),
        ("add_code_after_three_lines", "top\nA\n", "A", B, "top\nA\n" + B),
    ],
)
def test_insertion_places_the_block(edit, operation, content, target, block, expected):
    after, printed = edit(operation, content.encode(), target, block)
    assert after == on_disk(expected)
    assert printed == ""


@pytest.mark.parametrize(
    "content", [b"A\r\nl1\r\nl2\r\nl3\r\n", b"A\rl1\rl2\rl3\r", b"A\nl1\nl2\nl3\n"]
)
@pytest.mark.parametrize(
    "operation, expected",
    [
        ("add_code_after_line", "A" + B + "l1\nl2\nl3\n"),
        ("add_code_after_two_lines", "A\nl1\n" + B + "l1\nl2\nl3\n"),
        ("add_code_after_three_lines", "A\nl1\nl2\nl3\n" + B + "l1\nl2\nl3\n"),
    ],
)
def test_any_line_break_comes_back_as_the_platform_separator(edit, operation, content, expected):
    after, _ = edit(operation, content, "A")
    assert after == on_disk(expected)


def test_repeated_calls_insert_every_time(edit):
    # The second block comes right after the anchor line, ahead of the first.
    assert edit("add_code_after_line", b"A\nl1\n", "A")[0] == on_disk("A" + B + "l1\n")
    patcher.add_code_after_line(str(edit.path), "\nSECOND\n", "A")
    assert edit.path.read_bytes() == on_disk("A\nSECOND\nBLOCK\nl1\n")

    edit("add_code_after_two_lines", b"A\nl1\nl2\n", "A")
    patcher.add_code_after_two_lines(str(edit.path), B, "A")
    assert edit.path.read_bytes() == on_disk("A\nl1\n" + B + "l1\n" + B + "l1\nl2\n")


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize(
    "content, target",
    [
        (b"a\r\nb\r\nc", "A"),  # compared exactly: case counts
        (b"", ""),  # an empty file has no line, not even for ""
        (b"<option>Q</option>\n", "<option>Q</option> "),  # the anchor's blanks count
        (b"   \n", "    "),
    ],
)
def test_absent_anchor_prints_and_leaves_the_file(edit, operation, content, target):
    after, printed = edit(operation, content, target)
    assert after == content
    assert printed == f"Target line '{target}' not found in file. Code not added.\n"


@pytest.fixture
def faulty_files(tmp_path):
    """A missing file, one not in the default encoding and one fine, each a case's path."""
    undecodable = tmp_path / "latin.html"
    undecodable.write_bytes(b"A " + UNDECODABLE + b"\n")
    plain = tmp_path / "plain.html"
    plain.write_bytes(b"A\r\nl1\r\n")
    return {"missing": tmp_path / "missing.html", "undecodable": undecodable, "plain": plain}


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize(
    "file, block, target, action",
    [
        ("missing", B, "A", lambda path: open(path)),
        ("undecodable", B, "A", lambda path: open(path).readlines()),
        ("plain", B, 7, lambda path: 7 in "A\n"),  # noqa: PLR0133 - the TypeError expected
        (7.5, B, "A", lambda path: open(7.5)),
        # The block is written only after the temporary file exists; the file stays.
        ("plain", 7, "A", lambda path: open(os.devnull, "w").writelines(["A", 7])),
    ],
    ids=["missing-file", "undecodable", "anchor-not-text", "path-not-text", "block-not-text"],
)
def test_errors_of_the_exception_family_are_printed(
    tmp_path, faulty_files, capsys, operation, file, block, target, action
):
    path = str(faulty_files[file]) if file in faulty_files else file
    assert getattr(patcher, operation)(path, block, target) is None
    assert capsys.readouterr().out == f"An error occurred: {error_text(lambda: action(path))}\n"
    assert faulty_files["plain"].read_bytes() == b"A\r\nl1\r\n"
    assert faulty_files["undecodable"].read_bytes() == b"A " + UNDECODABLE + b"\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["latin.html", "plain.html"]


def test_an_empty_file_with_a_non_text_anchor_reports_the_message_error(tmp_path, capsys):
    path = tmp_path / "empty.txt"
    path.write_bytes(b"")
    patcher.add_code_after_line(str(path), B, 5)
    assert (
        capsys.readouterr().out == f"An error occurred: {error_text(lambda: 'Target line ' + 5)}\n"
    )


def test_names_are_looked_up_in_the_module_at_call_time(tmp_path, monkeypatch, capsys):
    path = tmp_path / "f.txt"
    path.write_text("x\n")
    lines = []
    monkeypatch.setattr(patcher, "print", lambda *a: lines.append(a), raising=False)
    patcher.add_code_after_line(str(path), B, "A")
    assert lines == [("Target line 'A' not found in file. Code not added.",)]
    monkeypatch.delattr(patcher, "print")

    # A print that fails inside the guarded region is itself reported.
    calls = []

    def failing_once(text):
        calls.append(text)
        if len(calls) == 1:
            raise ValueError("stdout is gone")

    monkeypatch.setattr(patcher, "print", failing_once, raising=False)
    patcher.add_code_after_line(str(path), B, "A")
    assert calls == [
        "Target line 'A' not found in file. Code not added.",
        "An error occurred: stdout is gone",
    ]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_errors_outside_the_exception_family_propagate(tmp_path, monkeypatch, capsys, error):
    def broken_open(*args):
        raise error("stop")

    monkeypatch.setattr(patcher, "open", broken_open, raising=False)
    with pytest.raises(error):
        patcher.add_code_after_three_lines(str(tmp_path / "f"), B, "A")
    assert capsys.readouterr().out == ""


def test_a_failure_while_printing_the_error_carries_the_error(tmp_path, monkeypatch):
    def always_failing(text):
        raise RuntimeError("no output")

    monkeypatch.setattr(patcher, "print", always_failing, raising=False)
    with pytest.raises(RuntimeError) as caught:
        patcher.add_code_after_line(str(tmp_path / "missing"), B, "A")
    assert isinstance(caught.value.__context__, FileNotFoundError)
    assert sys.exc_info() == (None, None, None)


class FailingReplace:
    """The module's `os`, with a replace that fails as a full disk or a lock would."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return getattr(os, name)

    def replace(self, source, target):
        self.calls.append((source, target))
        raise OSError(28, "No space left on device")


@pytest.mark.parametrize("operation", ["add_code_after_line", "add_code_after_three_lines"])
def test_a_failed_write_leaves_the_file_as_it_was(tmp_path, monkeypatch, capsys, operation):
    path = tmp_path / "index.html"
    original = b"A\r\nl1\r\nl2\r\nl3\r\n"
    path.write_bytes(original)
    failing = FailingReplace()
    monkeypatch.setattr(patcher, "os", failing)
    getattr(patcher, operation)(str(path), B, "A")
    assert capsys.readouterr().out == "An error occurred: [Errno 28] No space left on device\n"
    assert path.read_bytes() == original
    assert [target for _, target in failing.calls] == [str(path)]
    assert os.path.dirname(failing.calls[0][0]) == str(tmp_path)
    assert [p.name for p in tmp_path.iterdir()] == ["index.html"]


@pytest.mark.skipif(os.name != "posix", reason="permission bits and links as POSIX has them")
def test_the_rewrite_keeps_permission_bits_and_links(tmp_path):
    real = tmp_path / "real.html"
    real.write_text("A\nl1\n")
    os.chmod(real, 0o640)
    link = tmp_path / "index.html"
    link.symlink_to(real)
    patcher.add_code_after_two_lines(str(link), B, "A")
    assert real.read_text() == "A\nl1\n" + B + "l1\n"
    assert link.is_symlink()
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["index.html", "real.html"]
