"""Fails when a module of the test suite imports another module of the test suite.

What tests share lives in testkit/ (helpers, fakes, twins) or in a conftest.py, where
pytest finds fixtures by itself; a test module imported by another is collected twice,
runs its module-level code twice and ties the two files together. Every import statement
is read (also those inside functions), and so is importlib.import_module or __import__
with a literal name. Forbidden: the package `tests` and anything under it, a relative
import, and the bare name of a module under tests/ (as it would be found with a test
folder on sys.path).

Usage: python scripts/lint/test_imports.py [ROOT]   (default: the repository's root)
"""

import ast
import sys
from pathlib import Path


def suite_names(tests):
    """The bare names a module under `tests` could be imported by."""
    return {path.stem for path in tests.rglob("*.py") if path.stem != "__init__"}


def imported(tree):
    """(line, name, level) of every import in the tree, literal dynamic ones included."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield node.lineno, alias.name, 0
        elif isinstance(node, ast.ImportFrom):
            yield node.lineno, node.module or "", node.level
        elif (
            isinstance(node, ast.Call)
            and node.args
            and isinstance(node.args[0], ast.Constant)
            and isinstance(node.args[0].value, str)
            and (
                (isinstance(node.func, ast.Name) and node.func.id == "__import__")
                or (isinstance(node.func, ast.Attribute) and node.func.attr == "import_module")
            )
        ):
            yield node.lineno, node.args[0].value, 0


def offences(root):
    tests = root / "tests"
    names = suite_names(tests)
    for path in sorted(tests.rglob("*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        for line, name, level in imported(tree):
            top = name.split(".")[0]
            if level or top == "tests" or top in names:
                shown = "." * level + name
                yield f"{path.relative_to(root)}:{line}: imports {shown}, a module of the tests"


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[2]
    found = list(offences(root))
    for line in found:
        print(line)
    if found:
        print(
            f"test_imports: {len(found)} import(s) of test modules; "
            "move what they share into testkit/ or a conftest.py",
            file=sys.stderr,
        )
        return 1
    print("test_imports: no test module imports another")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
