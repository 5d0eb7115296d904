import shutil

import pytest

from testkit.hostfiles import fresh, module_file


@pytest.fixture
def app(tmp_path):
    """A folder with a copy of the patcher beside a fresh front end."""
    folder = tmp_path / "app"
    folder.mkdir()
    shutil.copy2(module_file(), folder)
    fresh(folder)
    return folder
