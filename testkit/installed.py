"""The sorvane distribution installed in the running interpreter, as a user gets it.

The tests of the wheel, the frozen host and stubtest read the installed files through
the distribution's own records, whatever else the suite puts on sys.path; they skip
when the wheel is not installed in this interpreter, or when the suite runs against a
build folder (SORVANE_MODULE_DIR, e.g. the sanitizer stage's) instead of the wheel.
"""

import importlib.machinery
import importlib.metadata
import os
import sys
from pathlib import Path

import pytest

from testkit.paths import ROOT

DISTRIBUTION = "sorvane"
MODULES = ("Sorvane", "Add_strategy_Sorvane")
STUB_SOURCES = {
    "Sorvane": ROOT / "strategy_engine" / "Sorvane.pyi",
    "Add_strategy_Sorvane": ROOT / "frontend_patcher" / "Add_strategy_Sorvane.pyi",
}
# The full extension suffix of this runtime, e.g. .cpython-312-x86_64-linux-gnu.so
# or .cp312-win_amd64.pyd: what a build for exactly this runtime is named.
EXTENSION_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
HOOK_PACKAGE = "_sorvane_pyinstaller"

# Every file the wheel installs, beside its .dist-info folder.
EXPECTED_FILES = {
    *(name + EXTENSION_SUFFIX for name in MODULES),
    *(f"{name}-stubs/__init__.pyi" for name in MODULES),
    f"{HOOK_PACKAGE}/__init__.py",
    f"{HOOK_PACKAGE}/hook-Sorvane.py",
}


def distribution():
    if "SORVANE_MODULE_DIR" in os.environ:
        pytest.skip("the modules under test are a build folder (SORVANE_MODULE_DIR), not the wheel")
    try:
        return importlib.metadata.distribution(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        pytest.skip(f"the {DISTRIBUTION} wheel is not installed in {sys.prefix}")


def payload(dist):
    """The installed files outside .dist-info and byte-code caches, as posix paths."""
    return {
        f.as_posix()
        for f in dist.files
        if ".dist-info/" not in f.as_posix() and "__pycache__" not in f.parts
    }


def installed(dist, relative):
    return Path(dist.locate_file(relative)).resolve()


def site_dir(dist):
    """The folder that holds the installed modules (site-packages)."""
    return installed(dist, MODULES[0] + EXTENSION_SUFFIX).parent


def clean_env(**extra):
    """The environment of a child process that sees only the interpreter's own paths."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH", "PYTHONHOME")}
    env.update(extra)
    return env
