"""PyInstaller hooks of the Sorvane modules, found through the `pyinstaller40` entry point.

The modules import other modules from C, where PyInstaller's analysis cannot see them;
the hooks in this folder declare them.
"""

from pathlib import Path


def get_hook_dirs():
    return [str(Path(__file__).resolve().parent)]
