import shutil

import pytest

from tests.patcher.front_end import fresh
from tests.patcher.test_patcher_install import module_file


@pytest.fixture
def app(tmp_path):
    """A folder with a copy of the patcher beside a fresh front end."""
    folder = tmp_path / "app"
    folder.mkdir()
    shutil.copy2(module_file(), folder)
    fresh(folder)
    return folder
