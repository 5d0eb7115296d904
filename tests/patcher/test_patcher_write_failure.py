"""The patcher when the host's file cannot be written: the file stays byte for byte as it
was, no temporary file is left behind, and the failure is reported (printed as the
"An error occurred: " line by the insertion operations and the installation, raised by
the removal operations).

These machines run the tests as root, which ignores permission bits, so each failure is
made real in a way that holds for root too:
- the folder is immutable (chattr +i): nothing can be created in it, while the file in
  it can still be opened and written in place;
- the file's name is at the file system's length limit: a longer name beside it cannot
  be created;
- the file is a directory, from the start or from the moment it is opened for writing;
- the file size limit of the process (RLIMIT_FSIZE) stops the write half-way (EFBIG).
Each call runs in a child process, so that the size limit and the replaced `open` stay
there.
"""

import errno
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from testkit import processes
from testkit.hostfiles import not_installed
from testkit.paths import MODULE_DIR

pytestmark = pytest.mark.skipif(os.name != "posix", reason="uses POSIX limits and flags")

ORIGINAL_HTML = textwrap.dedent("""\
    <select id="option_menu_strategy">
    <option value="Quillon">Quillon</option> 
    </select>
    <div class="input-row">
    {input}
    </div>
    <div class="sorvane-old">
    <p>old</p>
    </div>
    <p>after</p>
    """).format(
    input=" " * 40 + '<input type="number" id="brindle_center_input" '
    'name="brindle_center" placeholder="Your lucky number" min="1" max="36">'
)
ORIGINAL_JS = textwrap.dedent("""\
    function toggleOrrinOptions() {
      x.addEventListener("change", function () {
        if (a) {
        } else {
          brindleInput.value = "";
        }
      });
    }
    toggleOrrinOptions();
    // sorvane-old
    function old() {
    }
    """)
BLOCK = "\n" + "<p>inserted</p>\n" * 64

# The call of each operation on the file `path` (bound in the child).
OPERATIONS = {
    "add_code_after_line": f"m.add_code_after_line(path, {BLOCK!r}, '<p>after</p>')",
    "add_code_after_two_lines": f"m.add_code_after_two_lines(path, {BLOCK!r}, 'Quillon')",
    "add_code_after_three_lines": f"m.add_code_after_three_lines(path, {BLOCK!r}, 'select')",
    "delete_blocks_from_html_file": "m.delete_blocks_from_html_file(path, ['sorvane-old'])",
    "delete_blocks_from_js_file": "m.delete_blocks_from_js_file(path, ['sorvane-old'])",
}
PRINTS = {"add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"}
LONG_NAME = "x" * 245 + ".html"  # 250 characters: a temporary name beside it is too long

CHILD = textwrap.dedent("""\
    import builtins, os, resource, sys
    sys.path.insert(0, {module_dir!r})
    sys._MEIPASS = {base!r}
    way, path = {way!r}, {path!r}
    if way == "write-fails-half-way":
        limit = os.path.getsize(path) // 2
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    elif way == "replaced-by-directory":
        real_open = builtins.open
        def open(file, mode="r", *args, **kwargs):
            if file == path and mode != "r":
                os.rename(path, path + ".moved")
                os.mkdir(path)
            return real_open(file, mode, *args, **kwargs)
        builtins.open = open
    print("--- import")
    import Add_strategy_Sorvane as m
    print("--- call")
    try:
        {call}
    except Exception as error:
        print("raised", type(error).__name__, error)
    """)


def folder_state(folder):
    """Every entry below folder: files with their bytes, folders as None."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            state[os.path.relpath(os.path.join(root, name), folder)] = None
        for name in files:
            with open(os.path.join(root, name), "rb") as file:
                state[os.path.relpath(os.path.join(root, name), folder)] = file.read()
    return state


def run_child(way, base, path, call):
    code = CHILD.format(
        module_dir=str(MODULE_DIR), base=str(base), way=way, path=str(path), call=call
    )
    child = processes.run(
        [sys.executable, "-c", code],
        stdin=subprocess.DEVNULL,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("--- import\n"), child.stdout
    installed, _, called = child.stdout[len("--- import\n") :].partition("--- call\n")
    return installed.splitlines(), called.splitlines()


@pytest.fixture
def immutable(tmp_path):
    """make(folder): sets the folder's immutable flag, cleared again after the test."""
    flagged = []

    def make(folder):
        done = processes.run(["chattr", "+i", str(folder)]) if shutil.which("chattr") else None
        if done is None or done.returncode != 0:
            pytest.skip("the file system here has no immutable flag")
        flagged.append(folder)

    yield make
    for folder in flagged:
        processes.run(["chattr", "-i", str(folder)], check=True)


def expected_error(way):
    return {
        "immutable-folder": errno.EPERM,
        "name-at-length-limit": errno.ENAMETOOLONG,
        "is-directory": errno.EISDIR,
        "replaced-by-directory": errno.EISDIR,
        "write-fails-half-way": errno.EFBIG,
    }[way]


WAYS = [
    "immutable-folder",
    "name-at-length-limit",
    "is-directory",
    "replaced-by-directory",
    "write-fails-half-way",
]


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("way", WAYS)
def test_operation_under_write_failure(tmp_path, immutable, operation, way):
    host = tmp_path / "host"
    host.mkdir()
    empty = tmp_path / "empty"  # the import's own installation finds nothing there
    empty.mkdir()
    is_js = operation == "delete_blocks_from_js_file"
    name = LONG_NAME if way == "name-at-length-limit" else ("scripts.js" if is_js else "index.html")
    path = host / name
    if way == "is-directory":
        path.mkdir()
    else:
        path.write_text(ORIGINAL_JS if is_js else ORIGINAL_HTML)
    if way == "immutable-folder":
        immutable(host)
    before = folder_state(host)

    _, called = run_child(way, empty, path, OPERATIONS[operation])

    message = os.strerror(expected_error(way))
    assert len(called) == 1, called
    if operation in PRINTS:
        assert called[0].startswith("An error occurred: "), called
    else:
        assert called[0].startswith("raised ") and called[0].split()[1].endswith("Error")
    assert message in called[0]
    after = folder_state(host)
    if way == "replaced-by-directory":
        # The file was moved aside intact; the directory in its place stays empty.
        assert after == {name: None, name + ".moved": before[name]}
    else:
        assert after == before


@pytest.mark.parametrize("way", ["immutable-folder", "write-fails-half-way"])
def test_installation_at_import_under_write_failure(tmp_path, immutable, way):
    host = tmp_path / "host"
    host.mkdir()
    (host / "index.html").write_text(ORIGINAL_HTML)
    (host / "scripts.js").write_text(ORIGINAL_JS)
    if way == "immutable-folder":
        immutable(host)
    before = folder_state(host)
    # The size limit is set from index.html, the smaller of the two files.
    assert len(ORIGINAL_HTML) < 2 * len(ORIGINAL_JS)

    installed, called = run_child(way, host, host / "index.html", "pass")

    message = os.strerror(expected_error(way))
    # The lock cannot be made in an immutable folder: said once, then the edits go on.
    lock_line = (
        [
            f"Cannot take the lock {host / 'index.html.lock'}: {message}; the front end is "
            + "edited without it."
        ]
        if way == "immutable-folder"
        else []
    )
    assert installed[: len(lock_line)] == lock_line, installed
    reported = installed[len(lock_line) :]
    # index.html's new text cannot be written: its two edits are named, nothing is made.
    assert len(reported) == 2, installed
    assert reported[0].startswith("An error occurred: ") and message in reported[0], installed
    assert reported[1] + "\n" == not_installed([1, 2], host / "index.html")
    assert called == []
    # The installation's lock file, empty, stays where it could be made.
    lock = {} if way == "immutable-folder" else {"index.html.lock": b""}
    assert folder_state(host) == before | lock


@pytest.mark.parametrize("operation", OPERATIONS)
def test_the_same_operation_edits_the_file_when_nothing_fails(tmp_path, operation):
    """The fixtures are sound: without a fault every operation changes its file."""
    host = tmp_path / "host"
    host.mkdir()
    original = ORIGINAL_JS if operation == "delete_blocks_from_js_file" else ORIGINAL_HTML
    path = host / ("scripts.js" if operation == "delete_blocks_from_js_file" else "index.html")
    path.write_text(original)
    _, called = run_child("none", tmp_path, path, OPERATIONS[operation])
    assert called == [] and path.read_text() != original
    assert sorted(os.listdir(host)) == [path.name]


def test_the_installation_edits_both_files_when_nothing_fails(tmp_path):
    host = tmp_path / "host"
    host.mkdir()
    (host / "index.html").write_text(ORIGINAL_HTML)
    (host / "scripts.js").write_text(ORIGINAL_JS)
    installed, _ = run_child("none", host, host / "index.html", "pass")
    assert installed == []
    assert (host / "index.html").read_text() != ORIGINAL_HTML
    assert (host / "scripts.js").read_text() != ORIGINAL_JS
