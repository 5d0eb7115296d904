"""A module's claim on its interpreter after an import that was interrupted.

A sub-interpreter's import of a module is interrupted (KeyboardInterrupt from an audit hook:
for the engine at its import of the host's Rotamat, for the patcher at its first look at the
front end, after its body has claimed the module); the main interpreter then imports the
module and holds it; the sub-interpreter ends, which must not end the main interpreter's
claim; a new sub-interpreter's import is refused with ImportError while the main one lives.
"""

import json
import textwrap

import pytest

from testkit.paths import FAKES_PATH
from testkit.subinterpreters import CREATE, IMPORT, USE, child_facts, make_app, probe

# where each module's import is interrupted: an audit event and its first argument's end
INTERRUPT_AT = {"Sorvane": ("import", "Rotamat"), "Add_strategy_Sorvane": ("open", "index.html")}

INTERRUPTED = textwrap.dedent("""
    import sys, json
    sys.path[:0] = [{app!r}, *{fakes!r}]
    event_name, ending = {at!r}

    def hook(event, args):
        if event == event_name and args and str(args[0]).endswith(ending):
            raise KeyboardInterrupt

    sys.addaudithook(hook)
    try:
        import {name}
        found = "ok"
    except BaseException as error:
        found = type(error).__name__
    with open({out!r}, "a") as out:
        out.write(json.dumps(["interrupted sub", [found]]) + "\\n")
""")

CHILD = textwrap.dedent("""
    import {module} as xi
    first = {create}
    xi.run_string(first, {interrupted!r})
    exec({main_probe!r})
    xi.destroy(first)
    second = {create}
    xi.run_string(second, {sub_probe!r})
    xi.destroy(second)
    exec({main_probe!r})
""")


@pytest.mark.parametrize("name", sorted(USE))
def test_an_interrupted_import_in_a_sub_interpreter_leaves_the_claim_to_main(tmp_path, name):
    app, out = make_app(tmp_path, name)

    interrupted = INTERRUPTED.format(
        app=str(app), fakes=FAKES_PATH, name=name, at=INTERRUPT_AT[name], out=str(out)
    )
    script = CHILD.format(
        module=IMPORT,
        create=CREATE["legacy"],
        interrupted=interrupted,
        sub_probe=probe(app, name, out, "new sub"),
        main_probe=probe(app, name, out, "main"),
    )
    facts = child_facts(script, tmp_path, out)
    assert [f"{where} {found[0]}" for where, found in facts] == [
        "interrupted sub KeyboardInterrupt",
        "main ok",
        "new sub ImportError",
        "main ok",
    ], json.dumps(facts)
    assert facts[2][1][1].startswith(f"module {name} is loaded in another interpreter")
