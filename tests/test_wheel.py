"""The wheel: what it installs, its tag and version, its types, and a build of it from source."""
import importlib.util
import re
import subprocess
import sys
import sysconfig
import textwrap
import tomllib
import zipfile

import pytest

from installed import (EXPECTED_FILES, EXTENSION_SUFFIX, HOOK_PACKAGE, MODULES, ROOT, STUB_SOURCES,
                       clean_env, distribution, installed, payload)

TAG = "cp{0}{1}-cp{0}{1}-".format(*sys.version_info[:2]) + sysconfig.get_platform().replace("-", "_").replace(".", "_")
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


def test_the_installed_wheel_carries_this_runtimes_tag_and_the_project_version(dist):
    wheel = dict(line.split(": ", 1) for line in dist.read_text("WHEEL").splitlines() if ": " in line)
    assert wheel["Tag"] == TAG
    assert wheel["Root-Is-Purelib"] == "false"
    assert dist.version == project_version()


@pytest.mark.parametrize("name", MODULES)
def test_a_plain_interpreter_imports_the_installed_module(dist, name, tmp_path):
    # -I: no PYTHONPATH, no user site, no current folder; only what is installed.
    run = subprocess.run(
        [sys.executable, "-I", "-c", f"import importlib.util; print(importlib.util.find_spec({name!r}).origin)"],
        capture_output=True, text=True, cwd=tmp_path, env=clean_env(), timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str(installed(dist, name + EXTENSION_SUFFIX))


@pytest.mark.parametrize("name", MODULES)
def test_the_stub_only_package_holds_the_modules_stub(dist, name):
    assert installed(dist, f"{name}-stubs/__init__.pyi").read_text() == STUB_SOURCES[name].read_text()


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
    command = [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
               "--no-error-summary", "--hide-error-context", "use.py"]
    if not site_packages:
        command.insert(3, "--no-site-packages")
    run = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, env=clean_env(), timeout=300)
    lines = run.stdout.splitlines()
    if not site_packages:
        # The control: without site-packages the modules have no types at all.
        assert any('Cannot find implementation or library stub for module named "Sorvane"' in line
                   for line in lines), run.stdout
        return
    assert run.returncode == 1, run.stdout + run.stderr
    # mypy before 2.0 (the Windows stage's, see requirements/windows.txt) spells out builtins.
    lines = [re.sub(r"\bbuiltins\.", "", line) for line in lines]
    assert lines == [
        'use.py:4: note: Revealed type is "float"',
        'use.py:5: note: Revealed type is "tuple[int | float, float]"',
        'use.py:6: note: Revealed type is "str"',
        'use.py:7: error: Argument 1 to "Sorvane_Simulator" has incompatible type "str"; '
        'expected "int | float"  [arg-type]',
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
    run = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", str(ROOT), "-w", str(out), "--no-deps", "--no-build-isolation",
         "-q", "-C", f"cmake.define.SORVANE_REPORT_SENDER={SENDER}"],
        capture_output=True, text=True, env=clean_env(CMAKE_BUILD_PARALLEL_LEVEL="2"), timeout=900)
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
        assert names - EXPECTED_FILES == {f"{info}/{n}" for n in ("METADATA", "WHEEL", "entry_points.txt", "RECORD")}
        assert EXPECTED_FILES <= names
        recorded = {line.split(",")[0] for line in wheel.read(f"{info}/RECORD").decode().splitlines()}
        assert recorded == names
        # The sender is compiled into the strategy module as a C string, the default is not.
        engine = wheel.read("Sorvane" + EXTENSION_SUFFIX)
        assert SENDER.encode() in engine and DEFAULT_SENDER not in engine
        assert SENDER.encode() not in wheel.read("Add_strategy_Sorvane" + EXTENSION_SUFFIX)
        assert wheel.read("Sorvane-stubs/__init__.pyi") == STUB_SOURCES["Sorvane"].read_bytes()

