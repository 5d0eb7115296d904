"""Frozen hosts: PyInstaller's one-folder apps built with the installed wheel.

The host program of frozen/host.spec is frozen with the wheel's hook, started twice and
its bundle read back. A bare program that imports nothing of its own is frozen with and
without the hook, to show what the hook brings in: what the modules import from C, which
PyInstaller's analysis cannot see.
"""

import importlib.util
import json
import re
import sys
import textwrap
from pathlib import Path

import pytest

from testkit import processes
from testkit.installed import (
    EXTENSION_SUFFIX,
    MODULES,
    ROOT,
    clean_env,
    distribution,
    installed,
    site_dir,
)
from testkit.support import LONG_RUN_TIMEOUT

pytestmark = [
    pytest.mark.frozen,
    pytest.mark.skipif(
        importlib.util.find_spec("PyInstaller") is None,
        reason="PyInstaller is not installed in this interpreter",
    ),
]
# The tests of one bundle share its build (on one worker with --dist loadgroup).
SAME_BUNDLE = pytest.mark.xdist_group("frozen-host")

FRONTEND = ROOT / "host_sim" / "frontend"
FRONT_FILES = ("index.html", "scripts.js")
BLOCKS = {"index.html": ("code1", "code2"), "scripts.js": ("code3", "code4")}
EXE = ".exe" if sys.platform == "win32" else ""
# The frozen host's line, and the simulated host's (which adds the exact odds).
ESTIMATE = re.compile(
    r"^estimate: (\S+) % (?:\(exact [^)]*\) )?of 10000 simulated sessions reach the goal "
)


def pyinstaller_path():
    """PYTHONPATH for PyInstaller's child: the folder it was imported from, where that is not
    one of the interpreter's own (the Windows stage keeps it apart from the test packages)."""
    import site

    import PyInstaller

    folder = Path(PyInstaller.__file__).resolve().parent.parent
    own = {Path(p).resolve() for p in site.getsitepackages()}
    return {} if folder in own else {"PYTHONPATH": str(folder)}


def pyinstaller(work, *args):
    """Runs PyInstaller in `work`, its cache there too (safe beside other builds)."""
    run = processes.run(
        [
            sys.executable,
            "-m",
            "PyInstaller",
            "--noconfirm",
            "--log-level",
            "WARN",
            "--distpath",
            str(work / "dist"),
            "--workpath",
            str(work / "build"),
            *args,
        ],
        cwd=work,
        timeout=LONG_RUN_TIMEOUT,
        env=clean_env(PYINSTALLER_CONFIG_DIR=str(work / "config"), **pyinstaller_path()),
    )
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-6000:]
    return work / "dist"


def start(exe, *args):
    return processes.run(
        [str(exe), *args],
        cwd=exe.parent,
        env=clean_env(),
    )


def read_front(folder):
    return {name: (folder / name).read_bytes() for name in FRONT_FILES}


# ---- the host program of frozen/host.spec ----------------------------------------------------
@pytest.fixture(scope="module")
def frozen_host(tmp_path_factory):
    distribution()  # the bundle takes the installed modules and hook
    app = (
        pyinstaller(tmp_path_factory.mktemp("frozen-host"), str(ROOT / "frozen" / "host.spec"))
        / "sorvane_host"
    )
    return app / f"sorvane_host{EXE}", app / "_internal"


@pytest.fixture(scope="module")
def installed_once(tmp_path_factory):
    """The sample front end after one installation by the installed patcher, and its blocks."""
    folder = tmp_path_factory.mktemp("installed-once")
    for name in FRONT_FILES:
        (folder / name).write_bytes((FRONTEND / name).read_bytes())
    run = processes.run(
        [
            sys.executable,
            "-I",
            "-c",
            textwrap.dedent("""\
            import json, sys
            sys._MEIPASS = sys.argv[1]
            import Add_strategy_Sorvane as patcher
            print(json.dumps({name: getattr(patcher, name) for name in ("code1", "code2", "code3", "code4")}))
            """),
            str(folder),
        ],
        cwd=folder,
        env=clean_env(),
    )
    assert run.returncode == 0, run.stderr
    return read_front(folder), json.loads(run.stdout)


@SAME_BUNDLE
def test_the_bundle_holds_the_modules_the_host_modules_and_the_front_end(frozen_host):
    from PyInstaller.archive.readers import CArchiveReader

    exe, internal = frozen_host
    dist = distribution()
    for name in MODULES:  # the installed wheel's modules, at the top of the unpack folder
        assert (internal / (name + EXTENSION_SUFFIX)).read_bytes() == installed(
            dist, name + EXTENSION_SUFFIX
        ).read_bytes()
    pyz = CArchiveReader(str(exe)).open_embedded_archive("PYZ.pyz")
    assert {"Rotamat", "Live_Graph", "Percentages", "json", "datetime"} <= set(pyz.toc)
    # The host's modules are its own, from host_sim/modules, not the test suite's fakes.
    assert "testkit.fakes.fakehost" not in pyz.toc and "host_sim.table" in pyz.toc


@SAME_BUNDLE
def test_two_starts_install_the_form_once_and_print_the_estimate(
    frozen_host, installed_once, tmp_path
):
    exe, internal = frozen_host
    patched, blocks = installed_once
    assert read_front(internal) == read_front(FRONTEND)  # the sample front end, as bundled
    first = start(exe)
    assert first.returncode == 0, first.stderr
    after_first = read_front(internal)
    second = start(exe)
    assert second.returncode == 0, second.stderr
    after_second = read_front(internal)

    # The patcher's base folder is the unpack folder; a successful installation is silent.
    lines = first.stdout.splitlines()
    assert Path(lines[0].removeprefix("front end: ")).resolve() == internal.resolve()
    assert len(lines) == 3 and lines[1] == "Please wait while calculating the probability ...", (
        first.stdout
    )
    assert ESTIMATE.match(lines[2]), first.stdout
    assert second.stdout == first.stdout and first.stderr == second.stderr == ""

    # After the first start each block is in its file once, exactly as one installation
    # leaves the sample front end; the second start changes no byte.
    assert after_first == patched
    for name, codes in BLOCKS.items():
        text = after_first[name].decode().replace("\r\n", "\n")  # CR LF as written on Windows
        for code in codes:
            assert text.count(blocks[code]) == 1, (name, code)
    assert after_second == after_first

    # The same estimate as the simulated host's command gives with the installed module.
    run = processes.run(
        [
            sys.executable,
            "-m",
            "host_sim",
            "--modules",
            str(site_dir(distribution())),
            "--out",
            str(tmp_path),
            "estimate",
            "--seed",
            "2025",
        ],
        cwd=ROOT,
        env=clean_env(),
    )
    assert run.returncode == 0, run.stderr
    expected = [ESTIMATE.match(line) for line in run.stdout.splitlines() if ESTIMATE.match(line)]
    assert len(expected) == 1, run.stdout
    assert ESTIMATE.match(lines[2]).group(1) == expected[0].group(1)


# Values the host refuses, each with what the simulated host's estimate says of it.
BAD_ARGUMENTS = [
    (["--bankroll", "-5"], "--bankroll must be greater than 0"),
    (["--base-unit", "0"], "--base-unit must be greater than 0"),
    (["--goal", "-1"], "--goal must be greater than 0"),
    (["--max-loss", "1500"], "--max-loss must be greater than 0 and at most the bankroll"),
    (["--bankroll", "inf"], "argument --bankroll: not a finite number: 'inf'"),
]


def cli_refusal(args, capsys):
    """The error line of `python -m host_sim estimate ARGS`, from its own parser and checks."""
    from host_sim import cli

    parser = cli.build_parser()
    with pytest.raises(SystemExit) as exit_:
        cli.check_arguments(parser, parser.parse_args(["estimate", *args]))
    assert exit_.value.code == 2
    return capsys.readouterr().err.splitlines()[-1]


@SAME_BUNDLE
@pytest.mark.parametrize(
    ("args", "message"), BAD_ARGUMENTS, ids=[" ".join(args) for args, _ in BAD_ARGUMENTS]
)
def test_a_value_the_host_refuses_ends_with_the_usage_and_status_2(
    frozen_host, args, message, capsys
):
    expected = cli_refusal(args, capsys)
    assert expected.endswith(f": error: {message}"), expected
    exe, _ = frozen_host
    run = start(exe, *args)
    assert run.returncode == 2, run.stdout + run.stderr
    lines = run.stderr.splitlines()
    assert lines[0].startswith("usage: sorvane_host "), run.stderr
    # The simulated host's own line, under the frozen host's name; no estimate is run.
    assert lines[-1] == "sorvane_host: error: " + expected.partition(": error: ")[2]
    assert "estimate:" not in run.stdout


# ---- what the hook declares -------------------------------------------------------------------
STAND_IN = '"""Stand-in for the host\'s module of this name: it imports nothing."""\n'

# Asks for the given modules by name (invisible to PyInstaller's analysis), then imports
# the two modules as a host does.
BARE = textwrap.dedent("""\
    import sys
    missing = []
    for name in sys.argv[1:]:
        try:
            __import__(name)
        except ImportError:
            missing.append(name)
    print("missing:", *missing)
    import Add_strategy_Sorvane
    print("imported Add_strategy_Sorvane")
    import Sorvane
    print("imported Sorvane")
    """)

# Records the names each module imports from C while it is imported: both import through
# builtins.__import__, as an import statement does.
RECORD = textwrap.dedent("""\
    import builtins, json, sys
    sys._MEIPASS = sys.argv[1]
    sys.path.insert(0, sys.argv[2])
    real = builtins.__import__
    depth, found = 0, []
    def recording(name, *args, **kwargs):
        global depth
        if depth == 1:
            found.append(name)
        depth += 1
        try:
            return real(name, *args, **kwargs)
        finally:
            depth -= 1
    builtins.__import__ = recording
    report = {}
    for module in sys.argv[3:]:
        found = []
        recording(module)
        report[module] = found
    builtins.__import__ = real
    print(json.dumps(report))
    """)


# From 3.13 on importlib.metadata, which every bundle holds, imports json.
BUNDLED_ANYWAY = {(3, 13): {"json"}}


def stand_ins(folder):
    folder.mkdir()
    for name in ("Rotamat", "Live_Graph", "Percentages"):
        (folder / f"{name}.py").write_text(STAND_IN)
    return folder


@pytest.fixture(scope="module")
def c_imports(tmp_path_factory):
    """{module: the names it imports from C at import, in order}, from the installed modules."""
    distribution()  # skips unless the wheel is what is tested
    work = tmp_path_factory.mktemp("c-imports")
    (work / "front").mkdir()
    run = processes.run(
        [
            sys.executable,
            "-I",
            "-c",
            RECORD,
            str(work / "front"),
            str(stand_ins(work / "host")),
            *MODULES,
        ],
        cwd=work,
        env=clean_env(),
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


def shipped_hook():
    namespace = {}
    exec(
        (installed(distribution(), "_sorvane_pyinstaller") / "hook-Sorvane.py").read_text(),
        namespace,
    )
    return namespace["hiddenimports"]


def test_the_modules_import_what_the_hook_knows_of(c_imports):
    assert c_imports == {
        "Sorvane": ["Rotamat", "Live_Graph", "time", "datetime", "Percentages", "os", "json"],
        "Add_strategy_Sorvane": ["os", "sys"],
    }
    assert set(shipped_hook()) <= set(c_imports["Sorvane"])
    # The patcher needs no hook: everything it imports is in every bundle (see below).
    assert not (
        installed(distribution(), "_sorvane_pyinstaller") / "hook-Add_strategy_Sorvane.py"
    ).exists()


# The hook's analysis is PyInstaller's own, the same on every platform, and the frozen host
# above needs what it declares; the Windows stage freezes that host only (its time counts).
@pytest.mark.skipif(sys.platform == "win32", reason="the Linux suite freezes the bare hosts")
@pytest.mark.parametrize("hook", ["shipped", "replaced-by-an-empty-one"])
def test_a_bare_host_imports_sorvane_only_with_the_hook(c_imports, tmp_path, hook):
    (tmp_path / "bare.py").write_text(BARE)
    args = ["--paths", str(stand_ins(tmp_path / "host"))]
    if hook != "shipped":
        # A hook given on the command line takes precedence over a package's own.
        (tmp_path / "hooks").mkdir()
        (tmp_path / "hooks" / "hook-Sorvane.py").write_text("")
        args += ["--additional-hooks-dir", str(tmp_path / "hooks")]
    exe = pyinstaller(tmp_path, *args, str(tmp_path / "bare.py")) / "bare" / f"bare{EXE}"
    names = list(dict.fromkeys(c_imports["Add_strategy_Sorvane"] + c_imports["Sorvane"]))
    run = start(exe, *names)
    out = run.stdout.splitlines()
    missing = out[0].removeprefix("missing:").split()
    assert out[0].startswith("missing:") and "imported Add_strategy_Sorvane" in out, run.stdout
    if hook == "shipped":
        assert missing == [] and out[-1] == "imported Sorvane", run.stdout + run.stderr
        assert run.returncode == 0
        return
    # Without the hook the bundle lacks what the hook declares (on the host's 3.12 all of it),
    # and the host's `import Sorvane` fails at the first of them that the module imports.
    assert sorted(missing) == sorted(
        set(shipped_hook()) - BUNDLED_ANYWAY.get(sys.version_info[:2], set())
    )
    first = next(name for name in c_imports["Sorvane"] if name in missing)
    assert run.returncode != 0 and "imported Sorvane" not in out
    # Line 11 is `import Sorvane` (a frozen program shows no source lines).
    assert re.search(
        rf'"bare.py", line 11, in <module>\n(?:\s+import Sorvane\n)?'
        rf"ModuleNotFoundError: No module named '{first}'\n",
        run.stderr,
    ), run.stderr
