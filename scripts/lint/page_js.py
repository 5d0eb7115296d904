"""The page's JavaScript, parsed and linted: the sample front end's scripts and the scripts
inside its HTML, as they are and as the installation leaves them (the patcher's blocks in
place, so that its code is read as the host's browser reads it).

The linter is oxlint (pinned in requirements/test.txt, so in the test venv), with the
rules of scripts/lint/oxlintrc.json; a warning fails the check like an error. A script
inside an HTML file is written out on the lines it has in that file, so that a finding
names the HTML file's own line; the names that the page's own script files declare at their
top level are known to it, as they are in the browser.

Usage: python scripts/lint/page_js.py OXLINT
The python running this is the one whose Add_strategy_Sorvane is installed (the test
venv after the suite's stage), else the one of the folder SORVANE_MODULE_DIR names.
"""

import html.parser
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FRONTEND = ROOT / "host_sim" / "frontend"
# The host's session panel, which the served page loads after the sample's scripts.js.
PANEL = ROOT / "host_sim" / "panel" / "panel.js"
CONFIG = Path(__file__).with_name("oxlintrc.json")
# Bound against a hang only: the install and the lint each take well under a second.
LONG_TIMEOUT = 300


class InlineScripts(html.parser.HTMLParser):
    """The bodies of the <script> elements without src, each with the line it starts on,
    and the files that the others load."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.scripts = []
        self.sources = []
        self._open = None

    def handle_starttag(self, tag, attrs):
        if tag == "script" and dict(attrs).get("src"):
            self.sources.append(dict(attrs)["src"])
        elif tag == "script":
            line, column = self.getpos()
            self._open = (line, column + len(self.get_starttag_text()), [])

    def handle_data(self, data):
        if self._open is not None:
            self._open[2].append(data)

    def handle_endtag(self, tag):
        if tag == "script" and self._open is not None:
            line, column, parts = self._open
            self.scripts.append((line, column, "".join(parts)))
            self._open = None


# A declaration at the top level of a script file: a name every script of the page sees.
TOP_LEVEL = re.compile(r"^(?:async\s+)?(?:function\*?|const|let|var|class)\s+(\w+)", re.M)


def extract(page, into):
    """The inline scripts of `page` as .js files in `into`, each padded with the blank
    lines and spaces before it so that its lines and columns are the page's; and an
    override of the rules for them that names the page's script files' top-level names."""
    parser = InlineScripts()
    parser.feed(page.read_text(encoding="utf-8"))
    parser.close()
    written = []
    for number, (line, column, body) in enumerate(parser.scripts):
        path = into / f"{page.name}.script{number}.js"
        path.write_text("\n" * (line - 1) + " " * column + body, encoding="utf-8")
        written.append(path)
    names = {
        name
        for source in parser.sources
        if (page.parent / source).is_file()
        for name in TOP_LEVEL.findall((page.parent / source).read_text(encoding="utf-8"))
    }
    override = {
        "files": [f"**/{into.name}/{page.name}.script*.js"],
        "globals": dict.fromkeys(sorted(names), "readonly"),
    }
    return written, override


def shared_names(folder):
    """For each script file of the folder, an override of the rules that names the other
    files' top-level names: the page loads them all, so each sees the others' names."""
    files = sorted(folder.glob("*.js"))
    declared = {path: set(TOP_LEVEL.findall(path.read_text(encoding="utf-8"))) for path in files}
    return [
        {
            "files": [f"**/{folder.name}/{path.name}"],
            "globals": dict.fromkeys(
                sorted(set().union(*(names for other, names in declared.items() if other != path))),
                "readonly",
            ),
        }
        for path in files
    ]


def config(overrides, into):
    """scripts/lint/oxlintrc.json (its comment lines left out) with `overrides`, written
    into the folder `into`."""
    text = "\n".join(
        line
        for line in CONFIG.read_text(encoding="utf-8").splitlines()
        if not line.lstrip().startswith("//")
    )
    rules = json.loads(text)
    rules["overrides"] = rules.get("overrides", []) + overrides
    path = into / "oxlintrc.json"
    path.write_text(json.dumps(rules, indent=2), encoding="utf-8")
    return path


def module_file():
    """The built Add_strategy_Sorvane: SORVANE_MODULE_DIR's, else this interpreter's."""
    if "SORVANE_MODULE_DIR" in os.environ:
        folder = Path(os.environ["SORVANE_MODULE_DIR"])
        found = [
            path
            for path in folder.glob("Add_strategy_Sorvane.*")
            if path.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
        ]
        return found[0] if len(found) == 1 else None
    spec = importlib.util.find_spec("Add_strategy_Sorvane")
    return Path(spec.origin) if spec is not None and spec.origin else None


def patched_copy(into):
    """A copy of the sample front end with the patcher's blocks installed, as a host's
    import of the patcher beside it leaves it."""
    module = module_file()
    if module is None:
        sys.exit(
            "page_js: no built Add_strategy_Sorvane for this python: run the suite's stage "
            "(scripts/test.d/10-suite.sh) first, or name a build folder in SORVANE_MODULE_DIR"
        )
    folder = into / "patched"
    shutil.copytree(FRONTEND, folder)
    shutil.copy2(module, folder)
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            f"import sys; sys.path.insert(0, {str(folder)!r}); import Add_strategy_Sorvane",
        ],
        cwd=into,
        capture_output=True,
        text=True,
        timeout=LONG_TIMEOUT,
    )
    if done.returncode != 0 or "An error occurred" in done.stdout:
        sys.exit(f"page_js: the installation into a copy failed:\n{done.stdout}{done.stderr}")
    (folder / module.name).unlink()
    return folder


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    oxlint = os.path.abspath(argv[1])
    with tempfile.TemporaryDirectory(prefix="page_js-") as temporary:
        work = Path(temporary)
        sources = work / "sample"
        shutil.copytree(FRONTEND, sources)
        files, overrides = [], []
        for folder in (sources, patched_copy(work)):
            shutil.copy2(PANEL, folder)  # as the host serves it, beside the page
            files += sorted(folder.glob("*.js"))
            overrides += shared_names(folder)
            for page in sorted(folder.glob("*.html")):
                written, override = extract(page, folder)
                files += written
                overrides.append(override)
        rules = config(overrides, work)
        done = subprocess.run(
            [oxlint, "-c", str(rules), "--deny-warnings", "--threads", "1", *map(str, files)],
            cwd=work,
            capture_output=True,
            text=True,
            timeout=LONG_TIMEOUT,
        )
        print(done.stdout.replace(str(work) + os.sep, ""), end="")
        print(done.stderr, end="", file=sys.stderr)
        names = ", ".join(str(path.relative_to(work)) for path in files)
        if done.returncode != 0:
            print(f"page_js: findings in the page's JavaScript ({names})", file=sys.stderr)
            return 1
        print(f"page_js: the page's JavaScript is clean ({names})")
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
