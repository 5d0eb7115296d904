"""Headless Chromium for the page tests, driven by the playwright package.

The system's Chromium is driven (SORVANE_CHROMIUM, default /usr/bin/chromium);
playwright's own browser builds are never downloaded. Every browser gets a fresh
profile folder, so that tests in several pytest workers never share one.
"""

import os
import tempfile
from contextlib import contextmanager

import pytest

CHROMIUM = os.environ.get("SORVANE_CHROMIUM", "/usr/bin/chromium")
FLAGS = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
]
SLOW_PAGE_MS = 60_000
# What only the Python side needs: a sanitizer run preloads its runtimes, which the
# browser and its driver must not get.
PYTHON_ONLY = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def browser_environment():
    env = {key: value for key, value in os.environ.items() if key not in PYTHON_ONLY}
    env["PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD"] = "1"
    return env


@contextmanager
def python_only_removed():
    """This process's environment without PYTHON_ONLY, while playwright starts its
    driver (which inherits the environment)."""
    saved = {key: os.environ.pop(key) for key in PYTHON_ONLY if key in os.environ}
    try:
        yield
    finally:
        os.environ.update(saved)


@contextmanager
def chromium_context(**options):
    """A persistent context of headless Chromium on a profile of its own; options go to
    playwright's launch_persistent_context (viewport, ...)."""
    try:
        from playwright import sync_api
    except ImportError:
        pytest.fail("the playwright package is missing: run bash scripts/setup.sh")
    if not os.access(CHROMIUM, os.X_OK):
        pytest.fail(f"no Chromium at {CHROMIUM}: run bash scripts/setup.sh")
    with tempfile.TemporaryDirectory(prefix="sorvane-chromium-") as profile:
        with python_only_removed():
            playwright = sync_api.sync_playwright().start()
        try:
            context = playwright.chromium.launch_persistent_context(
                profile,
                executable_path=CHROMIUM,
                headless=True,
                args=FLAGS,
                env=browser_environment(),
                **options,
            )
            # Playwright's own 5 s for a check that the page shows something or a click
            # lands is close to what a loaded machine of 2 cores takes; a check that
            # holds returns at once, so the bound stands against a hang only.
            context.set_default_timeout(SLOW_PAGE_MS)
            sync_api.expect.set_options(timeout=SLOW_PAGE_MS)
            try:
                yield context
            finally:
                context.close()
        finally:
            playwright.stop()


def watch_errors(page):
    """The page's script errors and console errors, collected as they come."""
    errors = []
    page.on("pageerror", lambda error: errors.append(f"page error: {error}"))
    page.on(
        "console",
        lambda message: (
            errors.append(f"console error: {message.text}") if message.type == "error" else None
        ),
    )
    return errors
