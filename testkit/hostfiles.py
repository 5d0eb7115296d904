"""The small host files the patcher's tests install into: a front end of the host's
shape (index.html, scripts.js), what the installation leaves in it, and the built patcher
to copy beside it."""

import importlib.machinery
import os

import Add_strategy_Sorvane as patcher
from testkit.paths import MODULE_DIR

FORTY = " " * 40
QUILLON = '    <option value="Quillon">Quillon</option> \n'
BRINDLE = FORTY + (
    '<input type="number" id="brindle_center_input" name="brindle_center" '
    'placeholder="Your lucky number" min="1" max="36">\n'
)
HTML = (
    '<select id="option_menu_strategy">\n'
    + QUILLON
    + "</select>\n"
    + '<div id="brindle_container">\n'
    + BRINDLE
    + "</div>\n"
    + "<p>end</p>\n"
)
CLOSING = "        }\n    });\n}\n"
JS = (
    "function toggleOrrinOptions() {\n"
    "    menu.addEventListener('change', function () {\n"
    "        if (a) {\n"
    "        } else {\n"
    '            brindleInput.value = "";\n' + CLOSING + "toggleOrrinOptions();\n" + "tail();\n"
)

# What the four edits leave, written out: A' + code1; A, L1, code2, L1; A' + code3;
# A, L1, L2, L3, code4, L1, L2, L3.
HTML_AFTER = (
    '<select id="option_menu_strategy">\n'
    + QUILLON.rstrip("\n")
    + patcher.code1
    + "</select>\n"
    + '<div id="brindle_container">\n'
    + BRINDLE
    + "</div>\n"
    + patcher.code2
    + "</div>\n"
    + "<p>end</p>\n"
)
JS_AFTER = (
    JS.split('            brindleInput.value = "";\n')[0]
    + '            brindleInput.value = "";\n'
    + CLOSING
    + patcher.code4
    + CLOSING
    + "toggleOrrinOptions();"
    + patcher.code3
    + "tail();\n"
)


def module_file():
    found = [
        path
        for path in MODULE_DIR.iterdir()
        if path.name.startswith("Add_strategy_Sorvane.")
        and any(path.name.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)
    ]
    assert len(found) == 1, f"built module not found in {MODULE_DIR}"
    return found[0]


def fresh(folder):
    (folder / "index.html").write_text(HTML)
    (folder / "scripts.js").write_text(JS)


def front_end(folder):
    return (folder / "index.html").read_text(), (folder / "scripts.js").read_text()


def beside(folder):
    """Every entry beside the module, with the bytes of the files other than the two."""
    return {
        name: None if name in ("index.html", "scripts.js") else (folder / name).read_bytes()
        for name in os.listdir(folder)
        if not name.startswith("Add_strategy_Sorvane.")
    }


def not_installed(edits, path):
    """The line that closes a failed installation: which edits were not made."""
    numbers = " and ".join(str(n) for n in edits)
    blocks = " and ".join(f"code{n}" for n in edits)
    what = f"edit{'s' if len(edits) > 1 else ''} {numbers} ({blocks} into {path})"
    return (
        f"Sorvane was not installed: {what} could not be made; the front end is left as it was.\n"
    )
