"""The wheel: what it installs, its tag and version, its types, and a build of it from source."""

import ast
import importlib.util
import json
import os
import platform
import re
import sys
import sysconfig
import textwrap
import tomllib
import zipfile

import pytest

from testkit import processes
from testkit.installed import (
    EXPECTED_FILES,
    EXTENSION_SUFFIX,
    HOOK_PACKAGE,
    MODULES,
    ROOT,
    STUB_SOURCES,
    clean_env,
    distribution,
    installed,
    payload,
)
from testkit.support import LONG_RUN_TIMEOUT, help_lines

TAG = "cp{0}{1}-cp{0}{1}-".format(*sys.version_info[:2]) + sysconfig.get_platform().replace(
    "-", "_"
).replace(".", "_")
DEFAULT_SENDER = b"reports@sorvane.invalid"


def project_version():
    """The version written in pyproject.toml, its one place."""
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["version"]


@pytest.fixture(scope="module")
def dist():
    return distribution()


def test_the_wheel_installs_the_two_modules_their_stubs_and_the_hooks(dist):
    assert payload(dist) == EXPECTED_FILES
    for relative in EXPECTED_FILES:
        assert installed(dist, relative).is_file(), relative


def manylinux_tag_fits_this_system(tag):
    """Whether tag is this runtime's manylinux_X_Y tag for this machine, with X.Y no newer
    than this system's C library."""
    found = re.fullmatch(
        r"cp{0}{1}-cp{0}{1}-manylinux_(\d+)_(\d+)_(\w+)".format(*sys.version_info[:2]), tag
    )
    glibc = os.confstr("CS_GNU_LIBC_VERSION").split()[1]
    return (
        found is not None
        and found[3] == platform.machine()
        and (int(found[1]), int(found[2])) <= tuple(int(x) for x in glibc.split(".")[:2])
    )


@pytest.mark.parametrize(
    "tag, fits",
    [
        (
            "cp{0}{1}-cp{0}{1}-manylinux_2_17_".format(*sys.version_info[:2]) + platform.machine(),
            True,
        ),
        (
            "cp{0}{1}-cp{0}{1}-manylinux_2_999_".format(*sys.version_info[:2]) + platform.machine(),
            False,
        ),
        (
            "cp{0}{1}-cp{0}{1}-manylinux_2_17_ppc64le".format(*sys.version_info[:2]),
            platform.machine() == "ppc64le",
        ),
        ("cp311-cp311-manylinux_2_17_" + platform.machine(), False),
        (TAG, False),
    ],
)
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="manylinux tags are Linux tags")
def test_the_manylinux_check_tells_tags_apart(tag, fits):
    assert manylinux_tag_fits_this_system(tag) == fits


def test_the_installed_wheel_carries_this_runtimes_tag_and_the_project_version(dist):
    lines = [line.split(": ", 1) for line in dist.read_text("WHEEL").splitlines() if ": " in line]
    tags = [value for key, value in lines if key == "Tag"]
    if sys.platform.startswith("linux"):
        # Repaired by auditwheel: a manylinux tag in place of the build's linux_<machine>.
        assert len(tags) >= 1 and all(manylinux_tag_fits_this_system(tag) for tag in tags), tags
    else:
        assert tags == [TAG]
    assert dict(lines)["Root-Is-Purelib"] == "false"
    assert dist.version == project_version()


def readme():
    return (ROOT / "README.md").read_text(encoding="utf-8")


# (field, what the metadata must hold): one value, or every value of a repeated field.
METADATA = [
    ("Name", "sorvane"),
    ("License-Expression", "LicenseRef-Proprietary"),
    ("License-File", ["LICENSE"]),
    ("Requires-Python", ">=3.12"),
    ("Description-Content-Type", "text/markdown"),
    ("Project-URL", []),
    ("Home-page", None),
]


@pytest.mark.parametrize("field, expected", METADATA)
def test_the_installed_metadata(dist, field, expected):
    if isinstance(expected, list):
        assert (dist.metadata.get_all(field) or []) == expected
    else:
        assert dist.metadata.get(field) == expected


def test_the_long_description_is_the_readme(dist):
    assert dist.metadata.get_payload().strip() == readme().strip()


def test_the_licence_file_is_installed_with_the_metadata(dist):
    assert dist.read_text("licenses/LICENSE") == (ROOT / "LICENSE").read_text()


@pytest.mark.parametrize(
    "system", ["Operating System :: POSIX :: Linux", "Operating System :: Microsoft :: Windows"]
)
def test_the_tested_operating_systems_are_classified(dist, system):
    assert system in dist.metadata.get_all("Classifier")


# Outside a host, as docs/building.md says: the host's modules (here the simulated host's) and the
# folder that holds the host_sim package on sys.path, the installed modules from site-packages.
HELP = textwrap.dedent("""\
    import contextlib, importlib.metadata, io, json, pydoc, sys
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    sys._MEIPASS = sys.argv[3]
    with contextlib.redirect_stdout(io.StringIO()):
        import Sorvane, Add_strategy_Sorvane
    print(json.dumps({m.__name__: {"version": m.__version__, "file": m.__file__,
                                   "help": pydoc.render_doc(m, renderer=pydoc.plaintext)}
                      for m in (Sorvane, Add_strategy_Sorvane)}
                     | {"distribution": importlib.metadata.version("sorvane")}))
    """)


@pytest.fixture(scope="module")
def help_texts(dist, tmp_path_factory):
    run = processes.run(
        [
            sys.executable,
            "-I",
            "-c",
            HELP,
            str(ROOT / "host_sim" / "modules"),
            str(ROOT),
            str(tmp_path_factory.mktemp("front")),
        ],
        cwd=tmp_path_factory.mktemp("cwd"),
        env=clean_env(),
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.mark.parametrize("name", MODULES)
def test_the_installed_module_reports_the_distributions_version(dist, help_texts, name):
    assert help_texts[name]["file"] == str(installed(dist, name + EXTENSION_SUFFIX))
    assert help_texts[name]["version"] == help_texts["distribution"] == dist.version


@pytest.mark.parametrize(
    "name, function, shown",
    [
        ("Sorvane", "read_data_from_file", "(file_path, /)"),
        ("Sorvane", "process_data", "(data, /)"),
        (
            "Sorvane",
            "Sorvane_Strategy",
            (
                "(casino, table, currency, base_unit, initial_balance, goal, max_loss, "
                "number, to_addr, version, liveStats)"
            ),
        ),
        ("Sorvane", "Sorvane_Simulator", "(base_unit, initial_balance, goal, max_loss)"),
        ("Sorvane", "Sorvane_Percentage", "(base_unit, initial_balance, goal, max_loss)"),
        (
            "Sorvane",
            "Sorvane_Optimal_Base_Unit",
            "(casino, table, currency, initial_balance, goal, max_loss)",
        ),
        ("Add_strategy_Sorvane", "add_code_after_line", "(file_path, code_to_add, target_line)"),
        (
            "Add_strategy_Sorvane",
            "add_code_after_two_lines",
            "(file_path, code_to_add, target_line)",
        ),
        (
            "Add_strategy_Sorvane",
            "add_code_after_three_lines",
            "(file_path, code_to_add, target_line)",
        ),
        ("Add_strategy_Sorvane", "delete_blocks_from_html_file", "(file_path, start_markers)"),
        ("Add_strategy_Sorvane", "delete_blocks_from_js_file", "(file_path, start_markers)"),
    ],
)
def test_help_of_the_installed_module_shows_each_function(help_texts, name, function, shown):
    lines = help_lines(help_texts[name]["help"])
    at = lines.index(function + shown)
    # The stub's text follows the signature, as inspect.getdoc cleans it.
    tree = ast.parse(STUB_SOURCES[name].read_text())
    doc = next(
        ast.get_docstring(node)
        for node in tree.body
        if isinstance(node, ast.FunctionDef) and node.name == function
    )
    if doc is None:
        # The engine's functions have no docstring of their own: the module's describes them.
        assert name == "Sorvane" and function + "(" in ast.get_docstring(tree)
        return
    text = [line.strip() for line in doc.splitlines()]
    assert text[0] and lines[at + 1 : at + 1 + len(text)] == text


@pytest.mark.parametrize("name", MODULES)
def test_a_plain_interpreter_imports_the_installed_module(dist, name, tmp_path):
    # -I: no PYTHONPATH, no user site, no current folder; only what is installed.
    run = processes.run(
        [
            sys.executable,
            "-I",
            "-c",
            f"import importlib.util; print(importlib.util.find_spec({name!r}).origin)",
        ],
        cwd=tmp_path,
        env=clean_env(),
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str(installed(dist, name + EXTENSION_SUFFIX))


@pytest.mark.parametrize("name", MODULES)
def test_the_stub_only_package_holds_the_modules_stub(dist, name):
    assert (
        installed(dist, f"{name}-stubs/__init__.pyi").read_text() == STUB_SOURCES[name].read_text()
    )


def test_the_hook_folder_is_announced_to_pyinstaller(dist):
    found = [ep for ep in dist.entry_points if ep.group == "pyinstaller40"]
    assert [(ep.name, ep.value) for ep in found] == [("hook-dirs", f"{HOOK_PACKAGE}:get_hook_dirs")]
    folders = found[0].load()()
    assert [str(installed(dist, HOOK_PACKAGE))] == folders
    assert (installed(dist, HOOK_PACKAGE) / "hook-Sorvane.py").is_file()


TYPED_USE = textwrap.dedent("""\
    import Add_strategy_Sorvane
    import Sorvane

    reveal_type(Sorvane.Sorvane_Percentage(1, 100, 10, 50))
    reveal_type(Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "USD", 100, 10, 50))
    reveal_type(Add_strategy_Sorvane.base_path)
    Sorvane.Sorvane_Simulator("one", 100, 10, 50)
    Add_strategy_Sorvane.add_code_after_line("index.html", "<p/>")
    """)


@pytest.mark.parametrize("site_packages", [True, False], ids=["installed", "without-site-packages"])
def test_mypy_finds_the_installed_types(dist, tmp_path, site_packages):
    (tmp_path / "use.py").write_text(TYPED_USE)
    command = [
        sys.executable,
        "-m",
        "mypy",
        "--no-incremental",
        "--cache-dir",
        str(tmp_path / "cache"),
        "--no-error-summary",
        "--hide-error-context",
        "use.py",
    ]
    if not site_packages:
        command.insert(3, "--no-site-packages")
    run = processes.run(command, cwd=tmp_path, env=clean_env())
    lines = run.stdout.splitlines()
    if not site_packages:
        # The control: without site-packages the modules have no types at all.
        assert any(
            'Cannot find implementation or library stub for module named "Sorvane"' in line
            for line in lines
        ), run.stdout
        return
    assert run.returncode == 1, run.stdout + run.stderr
    # mypy before 2.0 (the Windows stage's, see requirements/windows.txt) spells out builtins.
    lines = [re.sub(r"\bbuiltins\.", "", line) for line in lines]
    assert lines == [
        'use.py:4: note: Revealed type is "float"',
        'use.py:5: note: Revealed type is "tuple[int | float, float]"',
        'use.py:6: note: Revealed type is "str"',
        (
            'use.py:7: error: Argument 1 to "Sorvane_Simulator" has incompatible type "str"; '
            'expected "int | float"  [arg-type]'
        ),
        'use.py:8: error: Missing positional argument "target_line" in call to "add_code_after_line"  [call-arg]',
    ]


# ---- a build from the source tree, as `pip wheel .` makes it -------------------------------
SENDER = "wheel-build@example.test"


@pytest.fixture(scope="module")
def built_wheel(tmp_path_factory):
    """`pip wheel` of the source tree with the report sender given as a config setting.

    The build backend comes from this interpreter (no download), the CMake build goes to a
    temporary folder of the backend's, nothing is written into the source tree.
    """
    for needed in ("pip", "scikit_build_core"):
        if importlib.util.find_spec(needed) is None:
            pytest.skip(f"{needed} is not installed in this interpreter")
    out = tmp_path_factory.mktemp("wheel")
    run = processes.run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            str(ROOT),
            "-w",
            str(out),
            "--no-deps",
            "--no-build-isolation",
            "-q",
            "-C",
            f"cmake.define.SORVANE_REPORT_SENDER={SENDER}",
        ],
        env=clean_env(CMAKE_BUILD_PARALLEL_LEVEL="2"),
        timeout=LONG_RUN_TIMEOUT,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    wheels = list(out.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.mark.wheel_build
def test_pip_wheel_builds_the_wheel_with_the_configured_sender(built_wheel):
    assert built_wheel.name == f"sorvane-{project_version()}-{TAG}.whl"
    with zipfile.ZipFile(built_wheel) as wheel:
        names = set(wheel.namelist())
        info = f"sorvane-{project_version()}.dist-info"
        assert names - EXPECTED_FILES == {
            f"{info}/{n}"
            for n in ("METADATA", "WHEEL", "entry_points.txt", "RECORD", "licenses/LICENSE")
        }
        assert EXPECTED_FILES <= names
        recorded = {
            line.split(",")[0] for line in wheel.read(f"{info}/RECORD").decode().splitlines()
        }
        assert recorded == names
        # The sender is compiled into the strategy module as a C string, the default is not.
        engine = wheel.read("Sorvane" + EXTENSION_SUFFIX)
        assert SENDER.encode() in engine and DEFAULT_SENDER not in engine
        assert SENDER.encode() not in wheel.read("Add_strategy_Sorvane" + EXTENSION_SUFFIX)
        assert wheel.read("Sorvane-stubs/__init__.pyi") == STUB_SOURCES["Sorvane"].read_bytes()
