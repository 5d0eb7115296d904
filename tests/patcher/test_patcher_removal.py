"""The marked block removal operations of Add_strategy_Sorvane."""

import os

import pytest

import Add_strategy_Sorvane as patcher
from testkit import signatures
from testkit.support import UNDECODABLE, on_disk

REMOVALS = signatures.REMOVALS


@pytest.fixture
def remove(tmp_path, capsys):
    path = tmp_path / "front.txt"

    def run(operation, content, markers):
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        assert getattr(patcher, operation)(str(path), markers) is None
        assert capsys.readouterr().out == ""
        return path.read_bytes()

    run.path = path
    return run


@pytest.mark.parametrize(
    "content, markers, expected",
    [
        ("a\n<div id=m></div>\nb\n", ["id=m"], "a\nb\n"),
        ("a\n<!-- m -->\n<div>\n</div>\n", ["m"], "a\n<div>\n</div>\n"),
        ("a\n<div m>\n  <div>\n    <div></div>\n  </div>\n</div>\nb\n", ["<div m"], "a\nb\n"),
        # Below zero ends the block like zero; the next block starts from 0 again.
        ("<div m>\n</div></div>\nb\n<div m></div>\nc\n", ["<div m"], "b\nc\n"),
        # An inner marker resets the balance: the outer block's tail stays.
        ("<div m1>\n<div m2>\n</div>\nouter\n</div>\nz\n", ["m1", "m2"], "outer\n</div>\nz\n"),
        ("x\n<div m>\ny\n</div>\nkeep\n<div m>\n</div>\nend", ["<div m"], "x\nkeep\nend"),
        # The counts are textual.
        ("<div m>\n<DIV>\n</div >\nx\n</div>\ny\n", ["<div m"], "y\n"),
        ("<div m>\n<divider>\n</div>\nx\n</div>\ny\n", ["<div m"], "y\n"),
        ("<div m>\n<!-- </div> -->\nx\n", ["<div m"], "x\n"),
        ("a\n<div m>\nnever closed\n", ["<div m"], "a\n"),
        # Markers: case-sensitive substrings, tried in order, a plain string is its characters.
        ("<div M>\n</div>\n", ["<div m"], "<div M>\n</div>\n"),
        ("keep\nax\nkeep\nyb\nzz\n", "xy", "keep\nkeep\nzz\n"),
        ("a\nb\n", [], "a\nb\n"),
        ("a\r\nb\rc", [], "a\nb\nc"),
        ("", [None], ""),
        ("", 5, ""),
    ],
)
def test_html_blocks(remove, content, markers, expected):
    assert remove("delete_blocks_from_html_file", content, markers) == on_disk(expected)


@pytest.mark.parametrize(
    "content, markers, expected",
    [
        (
            "keep();\nfunction f() {\n  if (a) {\n  }\n}\nafter();\n",
            ["function f"],
            "keep();\nafter();\n",
        ),
        ("// m\nkeep {\n}\n", ["// m"], "keep {\n}\n"),
        # Braces in strings and template literals count like any other.
        ("f({\n  s: '}',\n});\nx\n", ["f("], "});\nx\n"),
        ("t = `${a}` + {\n};\nx\n", ["t ="], "x\n"),
        ("if (a) {\n} else {\n}\nx\n", ["if (a)"], "x\n"),
        ("<div m>\n", ["m"], ""),
    ],
)
def test_js_blocks(remove, content, markers, expected):
    assert remove("delete_blocks_from_js_file", content, markers) == on_disk(expected)


def test_a_one_shot_iterator_is_not_restarted(remove):
    # "m" matches the first line; the second line's test resumes at "q" and the
    # iterator then runs dry, so the later "m" lines stay.
    markers = iter(["m", "q"])
    assert remove("delete_blocks_from_html_file", "m\nm\nq\nm\n", markers) == on_disk("m\nq\nm\n")


def test_markers_are_iterated_afresh_for_every_line(remove):
    class Markers:
        def __init__(self):
            self.iterations = 0

        def __iter__(self):
            self.iterations += 1
            return iter(["zz", "m"])

    markers = Markers()
    assert remove("delete_blocks_from_js_file", "a\nm\nb\n", markers) == on_disk("a\nb\n")
    assert markers.iterations == 3


@pytest.mark.parametrize(
    "name, kind, end",
    [
        ("delete_blocks_from_html_file", "HTML", "until the corresponding closing tag."),
        ("delete_blocks_from_js_file", "JavaScript", "until the next closing brace."),
    ],
)
def test_documentation_strings(name, kind, end):
    """Indented as a method's docstring: a line break, a summary, a blank line, one line per
    parameter, ending on the indentation."""
    doc = getattr(patcher, name).__doc__
    assert doc.startswith("\n    Removes all blocks of code in ") and doc.endswith("\n    ")
    lines = doc.split("\n")[1:-1]
    assert all(line.startswith("    ") for line in lines)
    summary = " ".join(line.strip() for line in lines[: lines.index("    ")])
    assert "starting with any marker in start_markers" in summary and summary.endswith(end)
    params = lines[lines.index("    ") + 1 :]
    assert [line.split(":")[1] for line in params] == ["param file_path", "param start_markers"]
    assert params[0] == f"    :param file_path: Path to the {kind} file."


@pytest.mark.parametrize("name", REMOVALS)
def test_errors_reach_the_caller_and_leave_the_file(tmp_path, capsys, name):
    function = getattr(patcher, name)
    path = tmp_path / "page.html"
    original = b"<div m>\r\n{ }\r\n</div>\r\n"
    path.write_bytes(original)
    with pytest.raises(TypeError, match=r"'in <string>' requires string as left operand, not int"):
        function(str(path), ["zz", 5])
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        function(str(path), 5)
    with pytest.raises(FileNotFoundError):
        function(str(tmp_path / "missing.html"), ["m"])
    path.write_bytes(UNDECODABLE + b"<div m>\n")
    with pytest.raises(UnicodeDecodeError):
        function(str(path), ["m"])
    assert path.read_bytes() == UNDECODABLE + b"<div m>\n"
    assert capsys.readouterr().out == ""
    assert [p.name for p in tmp_path.iterdir()] == ["page.html"]
    path.write_bytes(original)
    with pytest.raises(TypeError):
        function(str(path), ["zz", 5])
    assert path.read_bytes() == original


def test_a_failed_rewrite_leaves_the_file(tmp_path, monkeypatch):
    class FullDisk:
        def __getattr__(self, name):
            return getattr(os, name)

        def replace(self, source, target):
            raise OSError(28, "No space left on device")

    path = tmp_path / "scripts.js"
    path.write_bytes(b"f() {\r\n}\r\nx\r\n")
    monkeypatch.setattr(patcher, "os", FullDisk())
    with pytest.raises(OSError, match="No space left on device"):
        patcher.delete_blocks_from_js_file(str(path), ["f()"])
    assert path.read_bytes() == b"f() {\r\n}\r\nx\r\n"
    assert [p.name for p in tmp_path.iterdir()] == ["scripts.js"]
