"""A front end beside a copy of the patcher, for the tests of host starts at once."""

import os

from tests.patcher.test_patcher_install import HTML, JS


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
