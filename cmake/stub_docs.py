"""Writes a module's docstrings, taken from its .pyi stub, into a C++ header.

Usage: python stub_docs.py STUB HEADER

The stub is the one place of each text: the module's docstring and, for every
function, its parameters and docstring. The header holds them as C string
constants in the runtime's convention for compiled functions: a first line
`name($module, ...)` that `inspect.signature` reads as the text signature, then
`--` and a blank line, then the docstring (none where the stub's function has
none: the runtime then gives `__doc__` None and still the signature), e.g.

    Sorvane_Simulator($module, /, base_unit, initial_balance, goal, max_loss)
    --

    One simulated session ...

Only the standard library is used, and nothing of the interpreter that the
modules are built for: the script runs on the build machine, also in a cross
build.
"""

import ast
import sys
from pathlib import Path

# Runs under the build machine's interpreter, which may be older than the target's.
MINIMUM = (3, 8)


def text_signature(name, arguments):
    """The runtime's text signature of a module-level function with these parameters."""
    if arguments.vararg or arguments.kwarg or arguments.kwonlyargs or arguments.defaults:
        raise SystemExit(f"stub_docs: {name}: only required positional parameters are supported")
    positional_only = [a.arg for a in arguments.posonlyargs]
    others = [a.arg for a in arguments.args]
    # `$module` is the bound module, positional-only like the parameters before `/`.
    if positional_only:
        parts = ["$module", *positional_only, "/", *others]
    else:
        parts = ["$module", "/", *others]
    return f"{name}({', '.join(parts)})"


def c_literal(text):
    """A C string literal of text's UTF-8 bytes, one source line per text line."""
    if "\0" in text:
        # The runtime reads a docstring up to its first NUL.
        raise SystemExit("stub_docs: a docstring holds a NUL character")
    pieces, piece = [], []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char == "\\" or char == '"':
            piece.append("\\" + char)
        elif char == "\n":
            piece.append("\\n")
            pieces.append("".join(piece))
            piece = []
        elif 0x20 <= byte < 0x7F:
            piece.append(char)
        else:
            # Octal escapes take at most three digits, so no following character joins them.
            piece.append(f"\\{byte:03o}")
    if piece or not pieces:
        pieces.append("".join(piece))
    return "\n    ".join(f'"{p}"' for p in pieces)


def docstrings(stub):
    """(module docstring, [(function, signature line, docstring)]) of a stub file."""
    tree = ast.parse(stub.read_text(encoding="utf-8"), filename=str(stub))
    module_doc = ast.get_docstring(tree, clean=False)
    if not module_doc:
        raise SystemExit(f"stub_docs: {stub}: the module has no docstring")
    functions = []
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            # A function without a docstring in the stub has none at run time
            # either: only its text signature, which leaves __doc__ None.
            doc = ast.get_docstring(node, clean=False) or ""
            functions.append((node.name, text_signature(node.name, node.args), doc))
    return module_doc, functions


def header(stub, module_doc, functions):
    lines = [
        f"// Made from {stub.name} by cmake/stub_docs.py when CMake configures: edit the stub, not this file.",
        "#pragma once",
        "",
        "namespace sorvane::docs {",
        "",
        f"inline constexpr char module_doc[] =\n    {c_literal(module_doc)};",
    ]
    for name, signature, doc in functions:
        lines.append(
            f"inline constexpr char {name}[] =\n    {c_literal(signature + chr(10) + '--' + chr(10) * 2 + doc)};"
        )
    lines += ["", "}  // namespace sorvane::docs", ""]
    return "\n".join(lines)


def main(argv):
    if sys.version_info < MINIMUM:
        raise SystemExit(f"stub_docs: needs Python {MINIMUM[0]}.{MINIMUM[1]} or newer")
    if len(argv) != 3:
        raise SystemExit("usage: stub_docs.py STUB HEADER")
    stub, out = Path(argv[1]), Path(argv[2])
    text = header(stub, *docstrings(stub))
    # Written only when it changes: CMake runs this at every configure, and an unchanged
    # header must not rebuild the module.
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv)
