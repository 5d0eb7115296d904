"""Sorvane front-end patcher for the roulette assistant.

Importing the module installs the Sorvane strategy into the host's front
end: the menu entry, the option form and its script go into index.html and
scripts.js in base_path (sys._MEIPASS in a frozen host, else the module's
own folder), once per process, all four edits or none: an edit that cannot
be made prints its line, then one that names it, and the front end is left
as it was.
The insertion and removal operations stay available to the host.
"""
import os as os
import sys as sys
from typing import Iterable

_Path = str | os.PathLike[str]

__version__: str

def add_code_after_line(file_path: _Path, code_to_add: str, target_line: str) -> None:
    """Inserts code_to_add right after the first line holding target_line; failures are printed."""

def add_code_after_two_lines(file_path: _Path, code_to_add: str, target_line: str) -> None:
    """As add_code_after_line, after the line that follows the anchor line, which is copied ahead."""

def add_code_after_three_lines(file_path: _Path, code_to_add: str, target_line: str) -> None:
    """As add_code_after_line, after the three lines that follow the anchor line, which are copied ahead."""

def delete_blocks_from_html_file(file_path: _Path, start_markers: Iterable[str]) -> None:
    """
    Removes all blocks of code in an HTML file starting with any marker in start_markers
    until the corresponding closing tag.
\x20\x20\x20\x20
    :param file_path: Path to the HTML file.
    :param start_markers: List of start markers that signify the beginning of a block to remove.
    """

def delete_blocks_from_js_file(file_path: _Path, start_markers: Iterable[str]) -> None:
    """
    Removes all blocks of code in a file starting with any marker in start_markers until the next closing brace.
\x20\x20\x20\x20
    :param file_path: Path to the JavaScript file.
    :param start_markers: List of start markers that signify the beginning of a block to remove.
    """

code1: str
"""The Sorvane entry of the host's strategy menu."""
code2: str
"""The Sorvane option form (its last container is closed by the host's own line)."""
code3: str
"""The call of toggleSorvaneOptions."""
code4: str
"""The script function toggleSorvaneOptions (closed by the host's own lines)."""
base_path: str
"""The folder of the host's front-end files: sys._MEIPASS, else the module's own folder."""
file_path_html: str
file_path_js: str
