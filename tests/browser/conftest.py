"""The browser tests' shared fixtures: a served host and a page of it."""

import pytest

pytest.importorskip("playwright.sync_api", reason="the playwright package is not installed")

from testkit.serve import ServeProcess
from testkit.served_page import served_page


@pytest.fixture
def server(tmp_path, module_dir):
    started = ServeProcess(tmp_path / "out", "--speed", "max", module_dir=module_dir)
    yield started
    started.close()


@pytest.fixture
def page(server):
    with served_page(server) as tab:
        yield tab
