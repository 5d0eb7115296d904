"""Sub-interpreters for the tests: how this runtime's private module makes one (legacy or
isolated), the probe a child runs in an interpreter to import a module and ask it a fact,
and the child's run that collects the facts."""

import json
import shutil
import sys
import textwrap

from testkit import processes
from testkit.hostfiles import HTML, JS
from testkit.paths import FAKES_PATH, MODULE_DIR

if sys.version_info >= (3, 13):
    CREATE = {"legacy": "xi.create('legacy')", "isolated": "xi.create('isolated')"}
    IMPORT = "_interpreters"
else:
    CREATE = {"legacy": "xi.create(isolated=False)", "isolated": "xi.create(isolated=True)"}
    IMPORT = "_xxsubinterpreters"

# What each module is asked in an interpreter: a fact that needs its state and attributes.
USE = {
    "Add_strategy_Sorvane": "[m.base_path == app, m.code1[:20], m.add_code_after_line.__name__]",
    "Sorvane": "[m.Sorvane_Simulator(1, 100, 10, 50), m.Sorvane_Simulator(0.5, 100.0, 1, 50.5),"
    " m.Sorvane_Simulator(2**60, 2**62, 2**60, 2**61), m.os.__name__]",
}

PROBE = textwrap.dedent("""
    import sys, json
    sys.path[:0] = [{app!r}, *{fakes!r}]
    app = {app!r}
    from testkit.fakes import fakehost
    import Percentages
    Percentages.spin_wheel = lambda: 5
    try:
        import {name} as m
        facts = ["ok", {use}]
    except ImportError as error:
        facts = ["ImportError", str(error)]
    with open({out!r}, "a") as out:
        out.write(json.dumps([{where!r}, facts]) + "\\n")
""")


def make_app(tmp_path, name):
    """The folder `app` under tmp_path with the built module `name` beside small host files,
    and the file the probes write their facts to."""
    app = tmp_path / "app"
    app.mkdir(parents=True)
    for built in MODULE_DIR.iterdir():
        if built.name.startswith(name + ".") and built.suffix in (".so", ".pyd"):
            shutil.copy2(built, app)
    (app / "index.html").write_text(HTML)
    (app / "scripts.js").write_text(JS)
    return app, tmp_path / "facts.jsonl"


def probe(app, name, out, where):
    """The probe that imports `name` from `app` in an interpreter and writes what it finds,
    labelled `where`, to `out`."""
    return PROBE.format(
        app=str(app), fakes=FAKES_PATH, name=name, use=USE[name], out=str(out), where=where
    )


def child_facts(script, cwd, out):
    """Runs `script` in a new interpreter; the facts it wrote to `out`, a JSON value a line."""
    done = processes.run(
        [sys.executable, "-c", script],
        cwd=cwd,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return [json.loads(line) for line in out.read_text().splitlines()]
