"""Both modules in sub-interpreters: legacy ones (which do not check that a module
supports several interpreters) and isolated ones.

A module is used by one interpreter at a time: an import in a second one fails with a
clear ImportError while the first lives, and once that interpreter is destroyed the
next one imports the module afresh, with every attribute in place. Each case runs in a
child process with the patcher beside small host files.
"""

import json
import sys
import textwrap

import pytest

from testkit.hostfiles import HTML_AFTER, JS_AFTER
from testkit.subinterpreters import CREATE, IMPORT, USE, child_facts, make_app, probe

if sys.version_info >= (3, 13):
    interpreters = pytest.importorskip("_interpreters")
else:
    interpreters = pytest.importorskip("_xxsubinterpreters")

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
    "main first": (
        "legacy",
        ["create", "main", "sub", "destroy", "main"],
        ["main ok", "sub ImportError", "main ok"],
    ),
    "sub first": (
        "legacy",
        ["create", "sub", "main", "sub"],
        ["sub ok", "main ImportError", "sub ok"],
    ),
    "sub first, destroyed": (
        "legacy",
        ["create", "sub", "destroy", "main", "main"],
        ["sub ok", "main ok", "main ok"],
    ),
    "isolated": (
        "isolated",
        ["create", "sub", "main", "destroy", "main"],
        ["sub ImportError", "main ok", "main ok"],
    ),
}


@pytest.mark.parametrize("name", sorted(USE))
@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_one_interpreter_at_a_time(tmp_path, name, scenario):
    mode, steps, expected = SCENARIOS[scenario]
    app, out = make_app(tmp_path, name)

    script = CHILD.format(
        module=IMPORT,
        steps=steps,
        create=CREATE[mode],
        sub_probe=probe(app, name, out, "sub"),
        main_probe=probe(app, name, out, "main"),
    )
    facts = child_facts(script, tmp_path, out)
    assert [f"{where} {found[0]}" for where, found in facts] == expected
    used = {json.dumps(found[1]) for _, found in facts if found[0] == "ok"}
    assert len(used) == 1, used  # every interpreter that has the module sees it whole
    for _where, found in facts:
        if found[0] == "ImportError" and mode == "legacy":
            assert found[1].startswith(f"module {name} is loaded in another interpreter"), found
    if name == "Add_strategy_Sorvane":
        assert (app / "index.html").read_text() == HTML_AFTER
        assert (app / "scripts.js").read_text() == JS_AFTER


# Two interpreters of one process import the patcher at once. Each records the calls of
# its own runtime that reach the front-end files (an audit hook sees its own interpreter
# only). Roles: "first", at its first such call, lets the other one import and waits until
# that import has ended, so that the other's import overlaps its body wherever the claim
# is decided; "second" waits for that, imports, and says it is done; "together" imports as
# soon as the main interpreter lets both go. `go`, `done` and `both` are pipes of the process.
RACER = textwrap.dedent("""
    import json, os, select, sys
    sys.path.insert(0, {app!r})
    role = {role!r}
    touched = []

    def hook(event, args):
        if event not in ("open", "os.rename", "os.remove", "os.chmod"):
            return
        if not (args and isinstance(args[0], str)
                and os.path.basename(args[0]).startswith(("index.html", "scripts.js"))):
            return
        touched.append(event + " " + os.path.basename(args[0]))
        if role == "first" and len(touched) == 1:
            os.write(go[1], b"x")
            select.select([done[0]], [], [], 60)  # a bound against a hang only

    sys.addaudithook(hook)
    if role == "second":
        os.read(go[0], 1)
    elif role == "together":
        os.read(both[0], 1)
    try:
        import Add_strategy_Sorvane
        found = "ok"
    except ImportError:
        found = "ImportError"
    if role == "second":
        os.write(done[1], b"x")
    with open({out!r}, "a") as out:
        out.write(json.dumps([{where!r}, found, touched]) + "\\n")
""")

# The sub-interpreter learns the pipes' numbers from the text it runs.
RACE = textwrap.dedent("""
    import os, threading
    import {module} as xi
    go, done, both = os.pipe(), os.pipe(), os.pipe()
    interp = {create}
    pipes = f"go, done, both = {{go!r}}, {{done!r}}, {{both!r}}\\n"
    sub = threading.Thread(target=xi.run_string, args=(interp, pipes + {sub!r}))
    sub.start()
    os.write(both[1], b"xx")
    exec({main!r})
    sub.join()
""")


def race(tmp_path, roles):
    """Both imports in one new process; {where: (what it found, the file calls it made)}."""
    app, out = make_app(tmp_path, "Add_strategy_Sorvane")
    code = {
        where: RACER.format(app=str(app), role=role, out=str(out), where=where)
        for where, role in roles.items()
    }
    script = RACE.format(module=IMPORT, create=CREATE["legacy"], sub=code["sub"], main=code["main"])
    facts = child_facts(script, tmp_path, out)
    assert (app / "index.html").read_text() == HTML_AFTER
    assert (app / "scripts.js").read_text() == JS_AFTER
    return {where: (found, touched) for where, found, touched in facts}


@pytest.mark.parametrize("first, second", [("main", "sub"), ("sub", "main")])
def test_the_interpreter_that_loses_the_claim_touches_no_file(tmp_path, first, second):
    facts = race(tmp_path, {first: "first", second: "second"})
    assert facts[first][0] == "ok" and facts[first][1], facts
    assert facts[second] == ("ImportError", []), facts


TRIALS = 10  # 50 were measured by hand


def test_two_interpreters_importing_at_once_add_every_block_once(tmp_path):
    for trial in range(TRIALS):
        facts = race(tmp_path / str(trial), {"main": "together", "sub": "together"})
        assert sorted(found for found, _ in facts.values()) == ["ImportError", "ok"], facts
        assert [touched for found, touched in facts.values() if found != "ok"] == [[]], facts


def test_an_interrupted_import_leaves_the_module_to_the_next_interpreter(tmp_path):
    app, out = make_app(tmp_path, "Add_strategy_Sorvane")
    probe_at = probe(app, "Add_strategy_Sorvane", out, "{where}")
    script = textwrap.dedent(f"""
        import os, sys
        import {IMPORT} as xi
        sys.path.insert(0, {str(app)!r})
        real = os.replace
        def interrupting(*args):
            os.replace = real
            raise KeyboardInterrupt
        os.replace = interrupting
        try:
            import Add_strategy_Sorvane
        except KeyboardInterrupt:
            pass
        interp = {CREATE["legacy"]}
        xi.run_string(interp, {probe_at.replace("{where}", "sub")!r})
        exec({probe_at.replace("{where}", "main")!r})
    """)
    facts = child_facts(script, tmp_path, out)
    assert [f"{where} {found[0]}" for where, found in facts] == ["sub ok", "main ImportError"]
    assert (app / "index.html").read_text() == HTML_AFTER
    assert (app / "scripts.js").read_text() == JS_AFTER
