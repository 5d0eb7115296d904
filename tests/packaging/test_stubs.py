"""The .pyi stubs name the same functions, parameters and attributes as the built modules."""

import ast
import importlib.util
import inspect
import json
import sys
import tomllib

import pytest

from testkit import processes
from testkit.support import help_lines

from testkit.paths import FAKES_PATH, ROOT

FAKES = json.dumps(FAKES_PATH)
STUBS = {
    "Sorvane": ROOT / "strategy_engine" / "Sorvane.pyi",
    "Add_strategy_Sorvane": ROOT / "frontend_patcher" / "Add_strategy_Sorvane.pyi",
}

# Runs in a fresh interpreter: importing the patcher patches the front end of its
# base folder, here an empty folder named by sys._MEIPASS, so nothing real is edited.
# The parameters that the argument binder takes are read from the argument errors the
# functions raise (no probe binds a complete call); those that the functions announce
# come from inspect.signature, with the docstrings and what help() shows.
PROBE = r"""
import inspect, json, pydoc, sys, tempfile, types
module_dir, fakes, stubs = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
sys.path[:0] = [*json.loads(fakes), module_dir]
sys._MEIPASS = tempfile.mkdtemp()
import io, contextlib
with contextlib.redirect_stdout(io.StringIO()):
    import Sorvane, Add_strategy_Sorvane

def error(f, *args, **kwargs):
    try:
        f(*args, **kwargs)
    except TypeError as e:
        return str(e)
    return None

report = {}
for name, module in (("Sorvane", Sorvane), ("Add_strategy_Sorvane", Add_strategy_Sorvane)):
    public = {k: v for k, v in vars(module).items() if not k.startswith("_")}
    functions = {k for k, v in public.items() if isinstance(v, types.BuiltinFunctionType)}
    probes = {}
    for fname, (posonly, params) in stubs[name]["functions"].items():
        f = getattr(module, fname, None)
        if f is None:
            continue
        n = len(posonly) + len(params)
        p = {"too_many": error(f, *[None] * (n + 1)), "names": [], "unknown": None, "by_name": None}
        if posonly:
            p["by_name"] = error(f, **{posonly[0]: None})
        else:
            for i in range(n):
                p["names"].append(error(f, *[None] * (i + 1), **{params[j]: None for j in range(i, n)}))
            p["unknown"] = error(f, *[None] * n, no_such_parameter=None)
        try:
            p["signature"] = [(q.name, q.kind.name, q.default is q.empty, q.annotation is q.empty)
                              for q in inspect.signature(f).parameters.values()]
        except ValueError as e:
            p["signature"] = str(e)
        p["doc"] = f.__doc__
        probes[fname] = p
    report[name] = {"functions": sorted(functions), "probes": probes,
                    "attributes": sorted(set(public) - functions),
                    "doc": module.__doc__, "version": getattr(module, "__version__", None),
                    "help": pydoc.render_doc(module, renderer=pydoc.plaintext)}
print(json.dumps(report))
"""


def stub_docs(path):
    """The module's docstring and {function: docstring}, as the stub writes them."""
    tree = ast.parse(path.read_text(), filename=str(path))
    return ast.get_docstring(tree, clean=False), {
        node.name: ast.get_docstring(node, clean=False)
        for node in tree.body
        if isinstance(node, ast.FunctionDef)
    }


def stub_api(path):
    """Functions {name: (positional-only names, other names)} and re-exported attributes."""
    tree = ast.parse(path.read_text(), filename=str(path))
    functions, attributes = {}, set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            a = node.args
            assert not (a.vararg or a.kwarg or a.kwonlyargs or a.defaults), node.name
            assert node.returns is not None, f"{node.name} has no result type"
            assert all(arg.annotation is not None for arg in a.posonlyargs + a.args), node.name
            functions[node.name] = ([x.arg for x in a.posonlyargs], [x.arg for x in a.args])
        elif isinstance(node, ast.AnnAssign):
            attributes.add(node.target.id)
        elif isinstance(node, ast.Import):
            # `import os as os` is a re-export in a stub; a bare `import os` is not.
            attributes.update(alias.asname for alias in node.names if alias.asname == alias.name)
    return functions, attributes


@pytest.fixture(scope="module")
def built(module_dir):
    stubs = {name: {"functions": stub_api(path)[0]} for name, path in STUBS.items()}
    run = processes.run(
        [sys.executable, "-c", PROBE, str(module_dir), str(FAKES), json.dumps(stubs)],
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.mark.parametrize("name", STUBS)
def test_the_stub_lies_beside_the_built_module(module_dir, name):
    # A build folder has it beside the module, an installed wheel as a stub-only package.
    beside, package = module_dir / f"{name}.pyi", module_dir / f"{name}-stubs" / "__init__.pyi"
    assert (beside if beside.exists() else package).read_text() == STUBS[name].read_text()


@pytest.mark.parametrize("name", STUBS)
def test_the_stub_names_the_same_functions(built, name):
    functions, _ = stub_api(STUBS[name])
    assert sorted(functions) == built[name]["functions"]


def test_the_patcher_stub_names_the_same_attributes(built):
    _, attributes = stub_api(STUBS["Add_strategy_Sorvane"])
    # The public ones; __version__ has a test of its own.
    assert (
        sorted(a for a in attributes if not a.startswith("_"))
        == built["Add_strategy_Sorvane"]["attributes"]
    )


@pytest.mark.parametrize(
    "module, function", [(m, f) for m, path in STUBS.items() for f in stub_api(path)[0]]
)
def test_the_stub_gives_the_parameters_in_order(built, module, function):
    posonly, params = stub_api(STUBS[module])[0][function]
    probe = built[module]["probes"][function]
    if posonly:
        # the module's only positional-only form
        assert posonly and not params and len(posonly) == 1
        # The runtime's own wording for a one-argument function (it may prefix the module name).
        assert probe["too_many"].endswith(f"{function}() takes exactly one argument (2 given)")
        assert probe["by_name"].endswith(f"{function}() takes no keyword arguments")
        return
    n = len(params)
    assert f"{function}() takes exactly {n} positional argument" in probe["too_many"]
    assert f"({n + 1} given)" in probe["too_many"]
    # Given by position and again by keyword: only a parameter at that place is "multiple".
    assert probe["names"] == [
        f"{function}() got multiple values for keyword argument '{name}'" for name in params
    ]
    assert (
        probe["unknown"] == f"{function}() got an unexpected keyword argument 'no_such_parameter'"
    )


def test_the_two_positional_only_functions_are_marked_so():
    functions, _ = stub_api(STUBS["Sorvane"])
    assert functions["read_data_from_file"] == (["file_path"], [])
    assert functions["process_data"] == (["data"], [])


FUNCTIONS = [(m, f) for m, path in STUBS.items() for f in stub_api(path)[0]]


@pytest.mark.parametrize("module, function", FUNCTIONS)
def test_the_signature_the_function_announces_is_the_stubs(built, module, function):
    posonly, params = stub_api(STUBS[module])[0][function]
    expected = [[name, "POSITIONAL_ONLY", True, True] for name in posonly] + [
        [name, "POSITIONAL_OR_KEYWORD", True, True] for name in params
    ]
    assert built[module]["probes"][function]["signature"] == expected


@pytest.mark.parametrize("module, function", FUNCTIONS)
def test_the_docstring_is_the_stubs(built, module, function):
    # The engine's functions have none (the module's docstring describes them); the
    # patcher's have theirs.
    doc = stub_docs(STUBS[module])[1][function]
    assert (doc is None) == (module == "Sorvane")
    assert built[module]["probes"][function]["doc"] == doc


@pytest.mark.parametrize("module", STUBS)
def test_the_module_docstring_is_the_stubs(built, module):
    doc = stub_docs(STUBS[module])[0]
    assert doc and built[module]["doc"] == doc


@pytest.mark.parametrize(
    "text, lines",
    [
        ("    f(a, b)\n        Text.\n", ["f(a, b)", "Text."]),
        ("    f(\n        a,\n        b\n    )\n        Text.\n", ["f(a, b)", "Text."]),
        ("    f(\n        a,\n        /\n    )\n", ["f(a, /)"]),
        ("    g()\n    f(\n        a\n    )\n", ["g()", "f(a)"]),
    ],
    ids=["one-line", "broken", "positional-only", "empty-then-broken"],
)
def test_help_lines_joins_a_broken_signature(text, lines):
    assert help_lines(text) == lines


@pytest.mark.parametrize("module, function", FUNCTIONS)
def test_help_shows_the_signature_and_the_text(built, module, function):
    posonly, params = stub_api(STUBS[module])[0][function]
    shown = ", ".join(posonly + ["/"] * bool(posonly) + params)
    lines = help_lines(built[module]["help"])
    # In the FUNCTIONS section: the engine's module text names each signature too.
    lines = lines[lines.index("FUNCTIONS") :]
    heading = [i for i, line in enumerate(lines) if line == f"{function}({shown})"]
    assert len(heading) == 1, f"{function}({shown}) not in help()"
    # The text follows, cleaned as inspect.getdoc cleans it, indented under the heading.
    text = inspect.cleandoc(stub_docs(STUBS[module])[1][function] or "").splitlines()
    assert lines[heading[0] + 1 : heading[0] + 1 + len(text)] == [line.strip() for line in text]


@pytest.mark.parametrize("module", STUBS)
def test_the_module_version_is_the_projects(built, module):
    with open(ROOT / "pyproject.toml", "rb") as f:
        assert built[module]["version"] == tomllib.load(f)["project"]["version"]


# ---- the build's generator of the docstring headers (cmake/stub_docs.py) --------------------


def load_generator():
    spec = importlib.util.spec_from_file_location("stub_docs", ROOT / "cmake" / "stub_docs.py")
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    return generator


@pytest.mark.parametrize(
    "text",
    [
        "",
        "plain",
        "two\nlines\n",
        "\n    indented\n    ",
        'a "quoted" \\ back\\slash',
        "tab\tand\rreturn",
        "caf\u00e9 \u2013 \U0001f3b2",
        "\x01 then 7: \x017",
        "ends in a backslash\\",
    ],
    ids=[
        "empty",
        "plain",
        "lines",
        "indented",
        "quotes",
        "controls",
        "non-ascii",
        "octal-digit",
        "trailing-backslash",
    ],
)
def test_the_c_literal_holds_the_texts_utf8_bytes(text):
    literal = load_generator().c_literal(text)
    # C and Python agree on these escapes and on joining adjacent literals; as bytes
    # literals, the octal escapes are bytes, as in C.
    pieces = [line.strip() for line in literal.split("\n")]
    assert all(
        p.startswith('"') and p.endswith('"') and all(0x20 <= ord(c) < 0x7F for c in p)
        for p in pieces
    )
    assert ast.literal_eval(" ".join("b" + p for p in pieces)) == text.encode("utf-8")


def test_the_c_literal_refuses_a_nul_which_would_end_the_docstring():
    with pytest.raises(SystemExit):
        load_generator().c_literal("before\0after")


@pytest.mark.parametrize(
    "source, signature",
    [
        ("def f(a, b): ...", "f($module, /, a, b)"),
        ("def f(a, /): ...", "f($module, a, /)"),
        ("def f(a, /, b): ...", "f($module, a, /, b)"),
        ("def f(): ...", "f($module, /)"),
    ],
)
def test_the_text_signature_marks_the_kinds(source, signature):
    node = ast.parse(source).body[0]
    assert load_generator().text_signature(node.name, node.args) == signature


@pytest.mark.parametrize(
    "source", ["def f(a=1): ...", "def f(*args): ...", "def f(**kw): ...", "def f(*, a): ..."]
)
def test_the_generator_refuses_what_the_binder_cannot_take(source):
    node = ast.parse(source).body[0]
    with pytest.raises(SystemExit):
        load_generator().text_signature(node.name, node.args)
