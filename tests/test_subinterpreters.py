"""Both modules in sub-interpreters: legacy ones (which do not check that a module
supports several interpreters) and isolated ones.

A module is used by one interpreter at a time: an import in a second one fails with a
clear ImportError while the first lives, and once that interpreter is destroyed the
next one imports the module afresh, with every attribute in place. Each case runs in a
child process with the patcher beside small host files.
"""
import json
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import FAKES_DIR, MODULE_DIR
from test_patcher_install import HTML, HTML_AFTER, JS, JS_AFTER

if sys.version_info >= (3, 13):
    interpreters = pytest.importorskip("_interpreters")
    CREATE = {"legacy": "xi.create('legacy')", "isolated": "xi.create('isolated')"}
    IMPORT = "_interpreters"
else:
    interpreters = pytest.importorskip("_xxsubinterpreters")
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
    sys.path[:0] = [{app!r}, {fakes!r}]
    app = {app!r}
    import fakehost, Percentages
    Percentages.spin_wheel = lambda: 5
    try:
        import {name} as m
        facts = ["ok", {use}]
    except ImportError as error:
        facts = ["ImportError", str(error)]
    with open({out!r}, "a") as out:
        out.write(json.dumps([{where!r}, facts]) + "\\n")
""")

CHILD = textwrap.dedent("""
    import {module} as xi
    steps = {steps!r}
    interp = None
    for step in steps:
        if step == "create":
            interp = {create}
        elif step == "sub":
            xi.run_string(interp, {sub_probe!r})
        elif step == "destroy":
            xi.destroy(interp)
        elif step == "main":
            exec({main_probe!r})
""")

SCENARIOS = {
    # steps, then what each probe finds, in order
    "main first": ("legacy", ["create", "main", "sub", "destroy", "main"],
                   ["main ok", "sub ImportError", "main ok"]),
    "sub first": ("legacy", ["create", "sub", "main", "sub"],
                  ["sub ok", "main ImportError", "sub ok"]),
    "sub first, destroyed": ("legacy", ["create", "sub", "destroy", "main", "main"],
                             ["sub ok", "main ok", "main ok"]),
    "isolated": ("isolated", ["create", "sub", "main", "destroy", "main"],
                 ["sub ImportError", "main ok", "main ok"]),
}


@pytest.mark.parametrize("name", sorted(USE))
@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_one_interpreter_at_a_time(tmp_path, name, scenario):
    mode, steps, expected = SCENARIOS[scenario]
    app = tmp_path / "app"
    app.mkdir()
    for built in MODULE_DIR.iterdir():
        if built.name.startswith(name + ".") and built.suffix in (".so", ".pyd"):
            shutil.copy2(built, app)
    (app / "index.html").write_text(HTML)
    (app / "scripts.js").write_text(JS)
    out = tmp_path / "facts.jsonl"

    def probe(where):
        return PROBE.format(app=str(app), fakes=str(FAKES_DIR), name=name, use=USE[name],
                            out=str(out), where=where)

    script = CHILD.format(module=IMPORT, steps=steps, create=CREATE[mode],
                          sub_probe=probe("sub"), main_probe=probe("main"))
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    facts = [json.loads(line) for line in out.read_text().splitlines()]
    assert [f"{where} {found[0]}" for where, found in facts] == expected
    used = {json.dumps(found[1]) for _, found in facts if found[0] == "ok"}
    assert len(used) == 1, used  # every interpreter that has the module sees it whole
    for where, found in facts:
        if found[0] == "ImportError" and mode == "legacy":
            assert found[1].startswith(f"module {name} is loaded in another interpreter"), found
    if name == "Add_strategy_Sorvane":
        assert (app / "index.html").read_text() == HTML_AFTER
        assert (app / "scripts.js").read_text() == JS_AFTER
