"""mypy's stubtest: the installed stub-only packages against the installed modules.

stubtest imports the modules. It runs in a child process whose sys._MEIPASS names a copy
of the sample front end in a temporary folder, so the patcher's installation edits that
copy; Sorvane meets the suite's fakes of the host's modules. The functions of the compiled
modules carry text signatures, so stubtest checks their parameters too, beside names,
kinds and attribute types; tests/packaging/test_stubs.py checks the parameters against the argument
binder itself.
"""

import os
import sys

import pytest

from testkit import processes
from testkit.paths import FAKES_PATH
from testkit.installed import MODULES, ROOT, clean_env, distribution, installed

FAKES = os.pathsep.join(FAKES_PATH)
FRONTEND = ROOT / "host_sim" / "frontend"

STUBTEST = """\
import os
import sys
sys._MEIPASS = sys.argv.pop(1)
sys.path[:0] = sys.argv.pop(1).split(os.pathsep)
from mypy.stubtest import main
sys.exit(main())
"""

SIMULATOR = """def Sorvane_Simulator(
    base_unit: _Number, initial_balance: _Number, goal: _Number, max_loss: _Number
) -> Literal["yes", "no"]: ...
"""

# (module, text in its stub, replacement, the error stubtest must report)
FAULTS = {
    "function-missing-from-stub": (
        "Sorvane",
        SIMULATOR,
        "",
        "error: Sorvane.Sorvane_Simulator is not present in stub",
    ),
    "function-absent-at-runtime": (
        "Sorvane",
        SIMULATOR,
        SIMULATOR + "def Sorvane_Stop() -> None: ...\n",
        "error: Sorvane.Sorvane_Stop is not present at runtime",
    ),
    "parameter-of-another-name": (
        "Sorvane",
        "    liveStats: object,\n",
        "    live_stats: object,\n",
        'error: Sorvane.Sorvane_Strategy is inconsistent, stub parameter "live_stats"',
    ),
    "parameter-of-another-kind": (
        "Sorvane",
        "def process_data(data: Mapping[str, Any], /)",
        "def process_data(data: Mapping[str, Any])",
        "error: Sorvane.process_data is inconsistent",
    ),
    "attribute-missing-from-stub": (
        "Add_strategy_Sorvane",
        "code4: str\n",
        "",
        "error: Add_strategy_Sorvane.code4 is not present in stub",
    ),
    "attribute-of-another-type": (
        "Add_strategy_Sorvane",
        "base_path: str\n",
        "base_path: int\n",
        "error: Add_strategy_Sorvane.base_path variable differs from runtime type",
    ),
}


def stubtest(tmp_path, mypypath=None):
    front = tmp_path / "front"
    front.mkdir()
    for name in ("index.html", "scripts.js"):
        (front / name).write_bytes((FRONTEND / name).read_bytes())
    env = clean_env(MYPYPATH=str(mypypath)) if mypypath else clean_env()
    run = processes.run(
        [sys.executable, "-c", STUBTEST, str(front), str(FAKES), *MODULES],
        cwd=tmp_path,
        env=env,
    )
    # The patcher's import edited the copy: the form is installed there.
    assert b"toggleSorvaneOptions" in (front / "scripts.js").read_bytes(), run.stdout + run.stderr
    return run


def test_stubtest_passes_the_installed_stubs(tmp_path):
    distribution()
    run = stubtest(tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("Success: ") and run.stdout.strip().endswith(
        f" found in {len(MODULES)} modules"
    )


@pytest.mark.parametrize("fault", FAULTS)
def test_stubtest_reports_a_stub_that_differs_from_the_module(tmp_path, fault):
    # Stubs on MYPYPATH come before the installed ones: a faulty copy of the installed stubs.
    module, old, new, error = FAULTS[fault]
    dist = distribution()
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name in MODULES:
        text = installed(dist, f"{name}-stubs/__init__.pyi").read_text()
        if name == module:
            assert text.count(old) == 1
            text = text.replace(old, new)
        (stubs / f"{name}.pyi").write_text(text)
    run = stubtest(tmp_path, stubs)
    assert run.returncode == 1, run.stdout + run.stderr
    errors = [line for line in run.stdout.splitlines() if line.startswith("error: ")]
    assert len(errors) == 1 and errors[0].startswith(error), run.stdout
