"""The installed Sorvane form in a real browser.

The project's sample host front end (host_sim/frontend) is copied beside the
built module and patched by importing it in a new interpreter; then
tests/browser/check_form.mjs loads the page in headless Chromium through
playwright-core and walks the form through its states. playwright-core comes
from the npm registry (tests/browser/package-lock.json) and is installed on
first use; it downloads no browser: the system's Chromium is driven.
scripts/setup.sh --browser installs chromium, nodejs and npm.
"""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT
from test_patcher_install import module_file

BROWSER_DIR = ROOT / "tests" / "browser"
FRONTEND = ROOT / "host_sim" / "frontend"
CHROMIUM = os.environ.get("SORVANE_CHROMIUM", "/usr/bin/chromium")


def browser_environment():
    """This process's environment without what only the Python side needs
    (a sanitizer run preloads its runtimes, which the browser must not get)."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    env["PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD"] = "1"
    return env


@pytest.fixture(scope="session")
def playwright_installed():
    missing = [tool for tool in ("node", "npm") if shutil.which(tool) is None]
    if not os.access(CHROMIUM, os.X_OK):
        missing.append(CHROMIUM)
    assert not missing, f"missing {', '.join(missing)}: run bash scripts/setup.sh --browser"
    if not (BROWSER_DIR / "node_modules" / "playwright-core" / "package.json").exists():
        done = subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=BROWSER_DIR,
                              env=browser_environment(), capture_output=True, text=True,
                              timeout=280)
        assert done.returncode == 0, f"npm ci failed:\n{done.stdout}\n{done.stderr}"


@pytest.fixture
def patched_page(tmp_path):
    app = tmp_path / "host"
    shutil.copytree(FRONTEND, app)
    shutil.copy2(module_file(), app)
    done = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.path.insert(0, {str(app)!r}); "
                               "import Add_strategy_Sorvane"],
        capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, ""), done.stderr
    page = (app / "index.html").read_text()
    assert page.count('<option value="Sorvane">Sorvane</option>') == 1
    assert "function toggleSorvaneOptions()" in (app / "scripts.js").read_text()
    return app / "index.html"


def test_the_form_in_headless_chromium(playwright_installed, patched_page):
    done = subprocess.run(["node", str(BROWSER_DIR / "check_form.mjs"), str(patched_page)],
                          cwd=BROWSER_DIR, env=browser_environment(), capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, f"{done.stdout}\n{done.stderr}"
    assert done.stdout.strip().endswith("passed, 0 failed"), done.stdout
