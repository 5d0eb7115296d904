"""The installation makes all four edits or none, whatever stops it, and its lock has no
hole: each way in which an edit cannot be made or the lock cannot be had leaves the front
end exactly as it was, or with every block once, and says so; a start killed at any point
leaves every file its original or its result, and the next start completes it.
"""

import errno
import os
import signal
import sys
import textwrap

import pytest

from testkit import processes
from testkit.hostfiles import HTML, HTML_AFTER, JS, JS_AFTER, beside, front_end, not_installed
from testkit.paths import MODULE_DIR, ROOT
from testkit.small_disk import mount_small_disk
from testkit.support import LONG_TIMEOUT

FRONTEND = ROOT / "host_sim" / "frontend"

posix_only = pytest.mark.skipif(os.name != "posix", reason="uses POSIX flags, links, signals")

LOCK = "index.html.lock"
TMP = ".Add_strategy_Sorvane-"
ANCHOR4 = '            brindleInput.value = "";\n'


def run_import(app, before="", env=None):
    """A start of the host: `before` runs first in the new interpreter."""
    script = (
        f"import os, sys\nsys.path.insert(0, {str(app)!r})\n{before}\nimport Add_strategy_Sorvane\n"
    )
    done = processes.run(
        [sys.executable, "-c", script],
        cwd=app.parent,
        env=env,
    )
    assert (done.returncode, done.stderr) == (0, ""), done.stderr[-2000:]
    return done.stdout


def file_bytes(app):
    return [(app / name).read_bytes() for name in ("index.html", "scripts.js")]


def lock_line(app, reason):
    return f"Cannot take the lock {app / LOCK}: {reason}; the front end is edited without it.\n"


def chattr(flag, path):
    done = processes.run(["chattr", flag, str(path)])
    if done.returncode != 0:
        pytest.skip(f"the file system here has no immutable flag: {done.stderr.strip()}")


@pytest.fixture
def immutable():
    """immutable(path): sets the immutable flag (which binds root too), cleared after."""
    flagged = []

    def make(path):
        chattr("+i", path)
        flagged.append(path)

    yield make
    for path in flagged:
        chattr("-i", path)


# Each failure kind: how the front end is set up, then what the start prints and whether
# the front end ends installed (all four blocks) or exactly as it was.
def fourth_anchor_missing(app, immutable):
    (app / "scripts.js").write_text(JS.replace(ANCHOR4, '            brindleInput.value = "0";\n'))
    anchor = ANCHOR4.strip("\n").lstrip()
    printed = f"Target line '{anchor}' not found in file. Code not added.\n"
    return printed + not_installed([4], app / "scripts.js"), False


def page_not_in_the_default_encoding(app, immutable):
    (app / "index.html").write_bytes(HTML.encode() + b"<!-- \x81 -->\n")
    with pytest.raises(UnicodeDecodeError) as error:
        (app / "index.html").read_text(encoding=None)
    return f"An error occurred: {error.value}\n" + not_installed([1, 2], app / "index.html"), False


def read_only_page(app, immutable):
    immutable(app / "index.html")
    message = f"[Errno {errno.EPERM}] {os.strerror(errno.EPERM)}: {str(app / 'index.html')!r}"
    return f"An error occurred: {message}\n" + not_installed([1, 2], app / "index.html"), False


def read_only_script(app, immutable):
    immutable(app / "scripts.js")
    message = f"[Errno {errno.EPERM}] {os.strerror(errno.EPERM)}: {str(app / 'scripts.js')!r}"
    return f"An error occurred: {message}\n" + not_installed([3, 4], app / "scripts.js"), False


def lock_a_folder(app, immutable):
    (app / LOCK).mkdir()
    # Windows opens no folder as a file: access denied.
    reason = os.strerror(errno.EISDIR if os.name == "posix" else errno.EACCES)
    return lock_line(app, reason), True


def lock_a_dangling_symlink(app, immutable):
    (app / LOCK).symlink_to(app.parent / "elsewhere" / "target")
    return lock_line(app, "it is a symbolic link"), True


def lock_a_file_not_writable(app, immutable):
    (app / LOCK).write_bytes(b"")
    immutable(app / LOCK)
    return lock_line(app, os.strerror(errno.EPERM)), True


KINDS = [
    pytest.param(kind, id=kind.__name__, marks=[] if portable else [posix_only])
    for kind, portable in [
        (fourth_anchor_missing, True),
        (page_not_in_the_default_encoding, True),
        (read_only_page, False),
        (read_only_script, False),
        (lock_a_folder, True),
        (lock_a_dangling_symlink, False),
        (lock_a_file_not_writable, False),
    ]
]


@pytest.mark.parametrize("kind", KINDS)
def test_each_failure_kind_leaves_the_front_end_as_it_was_or_installed(app, immutable, kind):
    (app.parent / "elsewhere").mkdir()
    printed, installs = kind(app, immutable)
    before = file_bytes(app)
    lock_before = os.lstat(app / LOCK) if os.path.lexists(app / LOCK) else None
    assert run_import(app) == printed
    if installs:
        assert front_end(app) == (HTML_AFTER, JS_AFTER)
    else:
        assert file_bytes(app) == before
    assert not [name for name in os.listdir(app) if name.endswith(".tmp")]
    # Nothing made where a link at the lock's path points, and the lock path as it was.
    assert os.listdir(app.parent / "elsewhere") == []
    if lock_before is not None:
        after = os.lstat(app / LOCK)
        assert (after.st_ino, after.st_mode) == (lock_before.st_ino, lock_before.st_mode)
    # Once the fault is gone (a second start on what the first left), every block once.
    if installs:
        assert run_import(app) == printed
        assert front_end(app) == (HTML_AFTER, JS_AFTER)


def test_a_partly_installed_front_end_gets_the_missing_blocks_or_nothing(app, immutable):
    # index.html holds its two blocks, scripts.js none and lacks its fourth anchor.
    (app / "index.html").write_text(HTML_AFTER)
    (app / "scripts.js").write_text(JS.replace(ANCHOR4, "            other();\n"))
    before = front_end(app)
    printed = run_import(app)
    assert printed.endswith(not_installed([4], app / "scripts.js")), printed
    assert front_end(app) == before
    # With the anchor back, only the two missing blocks come.
    (app / "scripts.js").write_text(JS)
    assert run_import(app) == ""
    assert front_end(app) == (HTML_AFTER, JS_AFTER)


# A failed replacement of scripts.js after index.html was replaced: index.html goes back
# byte for byte (CR LF line ends and all, which a text rewrite would not keep).
REPLACE_FAILS_FOR_SCRIPT = textwrap.dedent("""
    real_replace = os.replace
    def replace(source, target, **kwargs):
        if str(target).endswith("scripts.js"):
            raise OSError(errno.ENOSPC, "No space left on device")
        return real_replace(source, target, **kwargs)
    import errno
    os.replace = replace
""")


def test_a_failed_replacement_of_the_script_puts_the_page_back_byte_for_byte(app):
    page = HTML.replace("\n", "\r\n").encode() + b"<!-- \xc3\xa9 -->\r\n"
    (app / "index.html").write_bytes(page)
    os.chmod(app / "index.html", 0o640)
    printed = run_import(app, REPLACE_FAILS_FOR_SCRIPT)
    assert printed == (
        f"An error occurred: [Errno {errno.ENOSPC}] No space left on device\n"
        + not_installed([3, 4], app / "scripts.js")
    )
    assert (app / "index.html").read_bytes() == page
    if os.name == "posix":  # Windows keeps a read-only bit only
        assert os.stat(app / "index.html").st_mode & 0o777 == 0o640
    assert (app / "scripts.js").read_text() == JS
    assert beside(app) == {"index.html": None, "scripts.js": None, LOCK: b""}


# The page cannot be put back either: said, and the page keeps its two blocks, with which
# the host's script still runs.
REPLACE_FAILS_FOR_SCRIPT_AND_PUT_BACK = textwrap.dedent("""
    import errno
    real_replace, pages = os.replace, [0]
    def replace(source, target, **kwargs):
        if str(target).endswith("index.html"):
            pages[0] += 1
        if str(target).endswith("scripts.js") or pages[0] == 2:
            raise OSError(errno.ENOSPC, "No space left on device")
        return real_replace(source, target, **kwargs)
    os.replace = replace
""")


def test_a_page_that_cannot_be_put_back_is_said(app):
    printed = run_import(app, REPLACE_FAILS_FOR_SCRIPT_AND_PUT_BACK)
    assert printed == (
        f"An error occurred: [Errno {errno.ENOSPC}] No space left on device\n"
        f"Sorvane was not fully installed: edits 3 and 4 (code3 and code4 into "
        f"{app / 'scripts.js'}) could not be made, and {app / 'index.html'} could not be put "
        "back as it was.\n"
    )
    assert front_end(app) == (HTML_AFTER, JS)
    assert beside(app) == {"index.html": None, "scripts.js": None, LOCK: b""}


# --- the lock file removed while a start holds it ------------------------------------------

# pause(name): says it got there (a file `<name>-reached`), then waits for `<name>-go`.
PAUSE = textwrap.dedent("""
    import time
    real_sleep = time.sleep
    def pause(name):
        open(os.path.join({marks!r}, name + "-reached"), "w").close()
        while not os.path.exists(os.path.join({marks!r}, name + "-go")):
            real_sleep(0.002)
    def sleep(seconds):  # a start waiting for the lock says so, then sleeps
        open(os.path.join({marks!r}, "{who}-sleeping"), "w").close()
        real_sleep(seconds)
    time.sleep = sleep
""")

# The first start opens the lock file, then pauses before it locks it.
PAUSE_AFTER_OPEN = textwrap.dedent("""
    real_open = os.open
    def open_pausing(path, *args, **kwargs):
        fd = real_open(path, *args, **kwargs)
        if str(path).endswith(".lock"):
            os.open = real_open
            pause("{who}")
        return fd
    os.open = open_pausing
""")

# A start pauses right after its `n`th os.chmod: the 3rd is that of its last temporary
# file (new index.html, the copy of the old one, new scripts.js), the last call before the
# lock is checked again and the files are replaced.
PAUSE_AFTER_CHMOD = textwrap.dedent("""
    real_chmod, seen = os.chmod, [0]
    def chmod_pausing(*args, **kwargs):
        done = real_chmod(*args, **kwargs)
        seen[0] += 1
        if seen[0] == {n}:
            pause("{who}")
        return done
    os.chmod = chmod_pausing
""")

# A start pauses at its first os.chmod: its first temporary file is written.
PAUSE_AT_CHMOD = textwrap.dedent("""
    real_chmod = os.chmod
    def chmod_pausing(*args, **kwargs):
        os.chmod = real_chmod
        pause("{who}")
        return real_chmod(*args, **kwargs)
    os.chmod = chmod_pausing
""")


class Starts:
    """Starts of the host in the background, each pausing where its script says."""

    def __init__(self, app, marks):
        self.app, self.marks, self.started = app, marks, []

    def start(self, who, pausing):
        before = PAUSE.format(marks=str(self.marks), who=who) + pausing.format(who=who)
        script = f"import os, sys\nsys.path.insert(0, {str(self.app)!r})\n{before}\nimport Add_strategy_Sorvane\n"
        process = processes.start([sys.executable, "-c", script])
        self.started.append(process)
        return process

    def mark(self, name):
        return self.marks / name

    def wait_for(self, *names, process=None):
        """Until one of the marks `names` exists, or `process` ended; returns which."""
        import time

        deadline = time.monotonic() + LONG_TIMEOUT
        while True:
            for name in names:
                if self.mark(name).exists():
                    return name
            if process is not None and process.poll() is not None:
                return None
            assert time.monotonic() < deadline, f"none of {names} came"
            time.sleep(0.002)

    def go(self, who):
        self.mark(f"{who}-go").touch()

    @staticmethod
    def finished(process):
        out, err = process.communicate(timeout=LONG_TIMEOUT)
        assert (process.returncode, err) == (0, ""), err[-2000:]
        return out


@pytest.fixture
def starts(app, tmp_path):
    marks = tmp_path / "marks"
    marks.mkdir()
    made = Starts(app, marks)
    yield made
    for process in made.started:
        if process.poll() is None:
            process.kill()
        process.communicate()


def waiting(app):
    return f"Waiting for {app / LOCK}: another start of the host holds it (at most 60 s).\n"


@posix_only
def test_a_lock_file_replaced_before_it_is_locked_is_locked_again(app, starts):
    # a opened the lock file; it is removed; b makes a new one, locks it and has begun to
    # write; a now locks its old file, finds another at the path and waits for b's.
    first = starts.start("a", PAUSE_AFTER_OPEN)
    assert starts.wait_for("a-reached", process=first) == "a-reached"
    (app / LOCK).unlink()
    second = starts.start("b", PAUSE_AT_CHMOD)
    assert starts.wait_for("b-reached", process=second) == "b-reached"
    starts.go("a")
    starts.wait_for("a-sleeping", process=first)
    starts.go("b")
    assert starts.finished(second) == ""
    assert starts.finished(first) == waiting(app)
    assert front_end(app) == (HTML_AFTER, JS_AFTER)
    assert beside(app) == {"index.html": None, "scripts.js": None, LOCK: b""}


@posix_only
def test_a_lock_file_removed_while_held_is_locked_again_before_the_files_change(app, starts):
    # a holds the lock and has written its temporary files; the lock file is removed and
    # b, which no longer sees a's lock, installs (and clears a's files as leftovers); a
    # finds the lock it holds gone before it replaces anything, locks the new file and
    # works its edits out again on what b left: nothing more to add.
    first = starts.start("a", PAUSE_AFTER_CHMOD.replace("{n}", "3"))
    assert starts.wait_for("a-reached", process=first) == "a-reached"
    (app / LOCK).unlink()
    assert run_import(app) == ""
    starts.go("a")
    assert starts.finished(first) == ""
    assert front_end(app) == (HTML_AFTER, JS_AFTER)
    assert beside(app) == {"index.html": None, "scripts.js": None, LOCK: b""}


# --- a full disk -----------------------------------------------------------------------------

FULL_DISK = textwrap.dedent("""
    import sys
    sys.path.insert(0, {module_dir!r})
    sys._MEIPASS = {front_end!r}
    import Add_strategy_Sorvane
""")


@pytest.fixture
def small_disk(tmp_path):
    """A tmpfs of 256 kB, mounted for the test (the machines run the tests as root)."""
    mount = mount_small_disk(tmp_path / "disk")
    try:
        yield mount
    finally:
        processes.run(["umount", str(mount)], check=True)


def fill_to(mount, free):
    """A filler file that leaves about `free` bytes of the file system unused."""
    filler = mount / "filler"
    filler.unlink(missing_ok=True)
    available = os.statvfs(mount).f_bavail * os.statvfs(mount).f_frsize
    with open(filler, "wb") as file:
        try:
            file.write(b"\0" * max(0, available - free))
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise


@posix_only
def test_a_full_disk_at_every_kilobyte_leaves_the_front_end_as_it_was_or_installed(
    small_disk,
):
    host = small_disk / "host"
    host.mkdir()
    original = {name: (FRONTEND / name).read_bytes() for name in ("index.html", "scripts.js")}
    # The three files written beside the two: new index.html, its old bytes, new scripts.js.
    need = sum(len(data) for data in original.values()) + len(original["index.html"]) + 16_384
    outcomes = {}
    installed = None
    for free_kb in range(0, need // 1024 + 8):
        for name, data in original.items():
            (host / name).write_bytes(data)
        (host / LOCK).unlink(missing_ok=True)
        fill_to(small_disk, free_kb * 1024)
        done = processes.run(
            [
                sys.executable,
                "-c",
                FULL_DISK.format(module_dir=str(MODULE_DIR), front_end=str(host)),
            ],
            text=True,
            timeout=LONG_TIMEOUT,
        )
        assert (done.returncode, done.stderr) == (0, ""), done.stderr[-2000:]
        files = {name: (host / name).read_bytes() for name in original}
        left = sorted(name for name in os.listdir(host) if name.endswith(".tmp"))
        assert left == [], (free_kb, left)
        if done.stdout == "":
            installed = installed or files
            assert files == installed and files != original, free_kb
            outcomes[free_kb] = "installed"
        else:
            assert done.stdout.endswith("the front end is left as it was.\n"), (
                free_kb,
                done.stdout,
            )
            assert files == original, (free_kb, done.stdout)
            outcomes[free_kb] = "as it was"
    # The sweep reaches both ends: no space for anything, and space for all.
    assert outcomes[0] == "as it was" and outcomes[max(outcomes)] == "installed", outcomes
    assert installed["index.html"].count(b'<option value="Sorvane">') == 1
    assert installed["scripts.js"].count(b"function toggleSorvaneOptions()") == 1


# --- killed at any point ------------------------------------------------------------------------

# Counts the calls that reach the front end's folder (open, os.open, chmod, replace, remove,
# listdir: the runtime's audit events) and kills the process itself at the `kill_at`th.
KILLED = textwrap.dedent("""
    import os, signal, sys
    sys.path.insert(0, {folder!r})
    folder, kill_at, seen = {folder!r}, {kill_at!r}, [0]
    EVENTS = {{"open", "os.chmod", "os.rename", "os.remove", "os.listdir"}}
    def hook(event, args):
        if event in EVENTS and args and str(args[0]).startswith(folder + os.sep):
            seen[0] += 1
            if seen[0] == kill_at:
                os.kill(os.getpid(), signal.SIGKILL)
    sys.addaudithook(hook)
    import Add_strategy_Sorvane
    print(seen[0])
""")

KILLS = 100


def killed_start(app, kill_at):
    return processes.run(
        [sys.executable, "-c", KILLED.format(folder=str(app), kill_at=kill_at)],
        cwd=app.parent,
        text=True,
        timeout=LONG_TIMEOUT,
    )


@posix_only
def test_a_start_killed_at_any_point_leaves_originals_or_results_and_the_next_completes(app):
    whole = killed_start(app, kill_at=0)
    assert (whole.returncode, whole.stderr) == (0, ""), whole.stderr
    points = int(whole.stdout)
    assert points >= 8, points  # lock, reads, three temporary files, two replacements
    # Each state a kill may leave: the page survives each (see the browser tests).
    allowed = {
        (HTML, JS): "as it was",
        (HTML_AFTER, JS): "page only",
        (HTML_AFTER, JS_AFTER): "all",
    }
    seen = set()
    for trial in range(KILLS):
        kill_at = 1 + trial % points
        (app / "index.html").write_text(HTML)
        (app / "scripts.js").write_text(JS)
        done = killed_start(app, kill_at)
        assert done.returncode == -signal.SIGKILL, (kill_at, done.stdout, done.stderr)
        state = front_end(app)
        assert state in allowed, kill_at
        seen.add(allowed[state])
        assert run_import(app) == ""
        assert front_end(app) == (HTML_AFTER, JS_AFTER), kill_at
        assert beside(app) == {"index.html": None, "scripts.js": None, LOCK: b""}, kill_at
    # Killed before and between the two replacements (after the second one nothing is left
    # to count).
    assert seen == {"as it was", "page only"}


# --- the lock on odd file systems, and what it leaves open ---------------------------------------

NO_LOCKS = "#include <errno.h>\nint flock(int fd, int op) { (void)fd; (void)op; errno = ENOLCK; return -1; }\n"


@pytest.fixture
def no_locks(tmp_path):
    """An environment whose flock fails with ENOLCK, as on a file system without locks."""
    source = tmp_path / "nolocks.c"
    source.write_text(NO_LOCKS)
    shim = tmp_path / "nolocks.so"
    done = processes.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(source)])
    assert done.returncode == 0, done.stderr
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(shim)]))
    return {**os.environ, "LD_PRELOAD": preload}


@posix_only
def test_without_locks_a_temporary_beside_the_page_is_left_alone(app, no_locks):
    # Without a lock another start may be writing it: it is not a leftover to remove.
    other = app / f"index.html{TMP}1-0.tmp"
    other.write_text("another start's")
    assert run_import(app, env=no_locks) == ""
    assert run_import(app, env=no_locks) == ""
    assert front_end(app) == (HTML_AFTER, JS_AFTER)  # every block once over two starts
    assert other.read_text() == "another start's"


@pytest.mark.parametrize("present", ["index.html", "scripts.js"])
def test_a_front_end_with_one_of_its_files_still_locks_and_clears_leftovers(app, present):
    missing = "scripts.js" if present == "index.html" else "index.html"
    (app / missing).unlink()
    stale = [app / f"{name}{TMP}1-0.tmp" for name in ("index.html", "scripts.js")]
    for path in stale:
        path.write_text("an ended start's")
    printed = run_import(app)
    error = f"An error occurred: [Errno 2] No such file or directory: {str(app / missing)!r}\n"
    assert printed == error * 2
    after = {"index.html": HTML_AFTER, "scripts.js": JS_AFTER}[present]
    assert (app / present).read_text() == after
    assert beside(app) == {present: None, LOCK: b""}


@posix_only
def test_after_the_import_no_descriptor_refers_to_the_lock_file(app):
    # Also after a start that had to lock a second file (the first one removed meanwhile).
    script = textwrap.dedent(f"""
        real_fstat, seen = os.fstat, [0]
        def fstat(fd):
            seen[0] += 1
            if seen[0] == 1:
                os.rename({str(app / LOCK)!r}, {str(app / "old.lock")!r})
                open({str(app / LOCK)!r}, "w").close()
            return real_fstat(fd)
        os.fstat = fstat
        import Add_strategy_Sorvane
        os.fstat = real_fstat
        held = [os.readlink(f"/proc/self/fd/{{fd}}") for fd in os.listdir("/proc/self/fd")
                if os.path.exists(f"/proc/self/fd/{{fd}}")]
        print([path for path in held if path.endswith(".lock")])
    """)
    assert run_import(app, script) == "[]\n"
    assert front_end(app) == (HTML_AFTER, JS_AFTER)


def test_all_temporary_names_taken_is_reported_and_none_removed(tmp_path):
    page = tmp_path / "page.html"
    page.write_text("one\nanchor\ntwo\n")
    script = textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {str(MODULE_DIR)!r})
        sys._MEIPASS = {str(tmp_path / "empty")!r}  # the import's installation finds nothing
        import io, contextlib
        with contextlib.redirect_stdout(io.StringIO()):
            import Add_strategy_Sorvane as m
        path = {str(page)!r}
        for n in range(100):
            open(f"{{path}}{TMP}{{os.getpid()}}-{{n}}.tmp", "w").write(str(n))
        m.add_code_after_line(path, "BLOCK\\n", "anchor")
        print(os.getpid())
    """)
    done = processes.run([sys.executable, "-c", script])
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    line, pid = done.stdout.splitlines()
    last = f"{page}{TMP}{pid}-99.tmp"
    assert line == f"An error occurred: [Errno {errno.EEXIST}] File exists: {last!r}"
    assert page.read_text() == "one\nanchor\ntwo\n"
    for n in range(100):
        assert (tmp_path / f"page.html{TMP}{pid}-{n}.tmp").read_text() == str(n)
