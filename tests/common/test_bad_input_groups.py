"""The bad-input cases (tests/common/test_bad_input.py) where os.fork is missing, as on Windows.

Each test function of that file, with all its cases, runs in a pytest process of its own;
there each case runs in-process, the module's namespace restored after it. A crash or a
hang of the runtime ends that one process, which fails its group here with its output.
"""

import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

from testkit import processes
from testkit.support import LONG_RUN_TIMEOUT

pytestmark = pytest.mark.skipif(
    hasattr(os, "fork"), reason="os.fork runs each case in a child of its own"
)

SOURCE = Path(__file__).with_name("test_bad_input.py")


def groups():
    """The test functions of test_bad_input.py, in file order (read, not imported), but for
    the checks of the forked children themselves (marked FORKED there)."""
    tree = ast.parse(SOURCE.read_text(encoding="utf-8"))
    return [
        node.name
        for node in tree.body
        if isinstance(node, ast.FunctionDef)
        and node.name.startswith("test_")
        and not any(isinstance(d, ast.Name) and d.id == "FORKED" for d in node.decorator_list)
    ]


def test_every_group_is_found():
    found = set(groups())
    assert {"test_simulator", "test_process_data", "test_insertion", "test_removal"} <= found
    assert not found & {
        "test_a_crash_in_the_child_fails_the_case",
        "test_a_hang_in_the_child_fails_the_case",
    }


@pytest.mark.parametrize("group", groups())
def test_group_in_its_own_process(group):
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTEST_")}
    env["SORVANE_CASES_IN_PROCESS"] = "1"
    run = processes.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "-p",
            "no:xdist",
            "-rs",
            f"{SOURCE}::{group}",
        ],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=env,
        cwd=SOURCE.parent.parent,
        timeout=LONG_RUN_TIMEOUT,
        check=False,
    )
    assert run.returncode == 0, run.stdout
    # Each case ran: the summary names passes and no failure.
    last = run.stdout.strip().splitlines()[-1]
    assert " passed" in last and "failed" not in last and "error" not in last, run.stdout
