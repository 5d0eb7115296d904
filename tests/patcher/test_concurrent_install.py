"""Hosts that start at the same moment, and what ended or interrupted starts leave beside
the files.

Several processes import Add_strategy_Sorvane on one front end at once, over many
rounds: each block must be there exactly once and each file whole. The lock is the
operating system's own, on the empty file `index.html.lock`: a start that finds it held
by a live start waits (and says so once), one that finds it left by a killed start goes
on at once, and one that waits too long reports and leaves the files as they were. The
waits run on a virtual clock (the children's `time.monotonic` and `time.sleep`), so no
case depends on how busy the machine is.
"""

import json
import os
import shutil
import signal
import sys
import textwrap
import time

import pytest

from testkit import processes, signatures, starts
from testkit.hostfiles import HTML, HTML_AFTER, JS, JS_AFTER, beside, front_end, module_file

pytestmark = pytest.mark.skipif(os.name != "posix", reason="the helpers lock with flock")

TMP = ".Add_strategy_Sorvane-"

# A start on a virtual clock: time.monotonic reads it and time.sleep advances it, until
# it reaches `freeze_at`; then it stops, the `frozen` file is made, and each sleep is a
# short real one. The seconds waited are written to `waited`.
VIRTUAL = textwrap.dedent("""
    import atexit, os, sys, time
    sys.path.insert(0, {folder!r})
    now, real_sleep = [0.0], time.sleep
    def monotonic():
        return now[0]
    def sleep(seconds):
        if now[0] < {freeze_at!r}:
            now[0] += seconds
            if now[0] >= {freeze_at!r}:
                open({frozen!r}, "w").close()
        else:
            real_sleep(0.005)
    time.monotonic, time.sleep = monotonic, sleep
    import Add_strategy_Sorvane
    with open({waited!r}, "w") as out:
        out.write(repr(now[0]))
""")

# Holds the lock as a start does, says so, and on `release` (a file) writes `write` into
# the files it names and lets the lock go.
HOLDER = textwrap.dedent("""
    import fcntl, json, os, sys, time
    fd = os.open({lock!r}, os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    open({held!r}, "w").close()
    while not os.path.exists({release!r}):
        time.sleep(0.005)
    for path, text in json.loads({write!r}).items():
        with open(path, "w") as file:
            file.write(text)
    os.close(fd)
""")


def waiting_line(folder):
    return (
        f"Waiting for {folder / 'index.html.lock'}: another start of the host "
        "holds it (at most 60 s)."
    )


def finished(process):
    code, out, err = starts.finished(process)
    return code, out.splitlines(), err


@pytest.fixture
def holder(app, tmp_path):
    """holder(write={}) starts a process that holds the lock; .release() lets it go."""
    started = []

    class Holder(starts.Holder):
        def __init__(self, write):
            super().__init__(
                HOLDER,
                tmp_path,
                f"-{len(started)}",
                started,
                lock=app / "index.html.lock",
                write=json.dumps(write),
            )

        def release(self):
            code, out, err = super().release()
            assert (code, out.splitlines(), err) == (0, [], "")

    yield Holder
    for process in started:
        if process.poll() is None:
            process.kill()
        process.communicate()


def virtual_start(app, tmp_path, freeze_at=1e9):
    waited = tmp_path / "waited"
    process = starts.start(
        VIRTUAL, folder=app, freeze_at=freeze_at, frozen=tmp_path / "frozen", waited=waited
    )
    return process, waited


def test_simultaneous_imports_add_every_block_once(app, tmp_path):
    for round_number, printed in starts.rounds(app, tmp_path):
        for code, text, err in printed:
            out = text.splitlines()
            # A start may have had to wait, which it says; nothing else is printed.
            assert (code, err) == (0, ""), f"round {round_number}"
            assert set(out) <= {waiting_line(app)} and len(out) <= 1, f"round {round_number}"
        assert front_end(app) == (HTML_AFTER, JS_AFTER), f"round {round_number}"
        assert beside(app) == starts.LEFT_AS_DESIGNED, f"round {round_number}"


def test_a_live_owner_that_pauses_is_waited_for(app, tmp_path, holder):
    # The owner checked, found no block, and writes its blocks only after 35 s.
    owner = holder(write={str(app / "index.html"): HTML_AFTER, str(app / "scripts.js"): JS_AFTER})
    waiter, waited = virtual_start(app, tmp_path, freeze_at=35.0)
    starts.wait_for(tmp_path / "frozen", waiter)
    assert front_end(app) == (HTML, JS)  # nothing written while the owner holds the lock
    owner.release()
    assert finished(waiter) == (0, [waiting_line(app)], "")
    assert float(waited.read_text()) >= 35.0
    assert front_end(app) == (HTML_AFTER, JS_AFTER)  # every block once
    assert beside(app) == starts.LEFT_AS_DESIGNED


def test_a_start_that_waits_too_long_reports_and_leaves_the_files(app, tmp_path, holder):
    owner = holder(write={})
    waiter, waited = virtual_start(app, tmp_path)
    lock = str(app / "index.html.lock")
    assert finished(waiter) == (
        0,
        [
            waiting_line(app),
            (
                f"An error occurred: another start of the host held {lock!r} for 60 s; "
                "the front end is left as it was"
            ),
        ],
        "",
    )
    assert 60.0 <= float(waited.read_text()) < 61.0  # the bound, on the virtual clock
    assert front_end(app) == (HTML, JS)
    owner.release()
    assert beside(app) == starts.LEFT_AS_DESIGNED


def run_import(app, before=""):
    done = processes.run(
        [
            sys.executable,
            "-c",
            (
                f"import os, sys; sys.path.insert(0, {str(app)!r})\n{before}\n"
                "import Add_strategy_Sorvane"
            ),
        ],
        cwd=app.parent,
    )
    return done.returncode, done.stdout, done.stderr


def test_after_a_killed_owner_the_next_start_goes_on_at_once(app, holder):
    owner = holder(write={})
    owner.process.send_signal(signal.SIGKILL)
    owner.process.wait()
    # No waiting line: the kernel let the lock go with its owner.
    assert run_import(app) == (0, "", "")
    assert front_end(app) == (HTML_AFTER, JS_AFTER)
    assert beside(app) == starts.LEFT_AS_DESIGNED


def dead_pid():
    """The id of a process that has ended."""
    child = processes.start([sys.executable, "-c", "pass"], stdout=None, stderr=None)
    processes.finish(child)
    return child.pid


@pytest.mark.parametrize(
    "name, content, age",
    [
        # What earlier designs left: a lock with a running process's id (a reused id), with
        # an ended one's, an empty one, one dated in the future, and a break file.
        ("index.html.lock", "running", 0),
        ("index.html.lock", "ended", 0),
        ("index.html.lock", "", 0),
        ("index.html.lock", "running", -3600),
        ("index.html.lock.break", "running", 0),
        ("scripts.js.lock", "running", 0),
    ],
)
def test_a_lock_file_that_no_one_holds_is_no_lock(app, name, content, age):
    text = {"running": f"{os.getpid()}\n", "ended": f"{dead_pid()}\n", "": ""}[content]
    (app / name).write_text(text)
    if age:
        then = time.time() - age
        os.utime(app / name, (then, then))
    assert run_import(app) == (0, "", "")
    assert front_end(app) == (HTML_AFTER, JS_AFTER)
    assert (app / name).read_text() == text  # not the patcher's business


def test_the_patchers_leftover_temporary_files_are_removed_and_no_other(app):
    # Made by the start itself before it imports: one of them carries its own process id,
    # as a file of an earlier process that had the same id would.
    stale = [
        "index.html" + TMP + "{pid}-0.tmp",
        f"index.html{TMP}{dead_pid()}-7.tmp",
        f"scripts.js{TMP}1-0.tmp",
    ]
    kept = [
        "index.html.2024-12.tmp",
        f"index.html.{dead_pid()}-0.tmp",
        f"index.html{TMP}1-0.tmp.bak",
        f"index.html{TMP}x1-0.tmp",
        f"index.html{TMP}1.tmp",
        f"index.html{TMP}1-.tmp",
        f"other.html{TMP}1-0.tmp",
        f"index.html{TMP[:-1]}1-0.tmp",
    ]
    make = "".join(
        f"open(os.path.join({str(app)!r}, {name!r}.format(pid=os.getpid())), 'w')"
        ".write('partial')\n"
        for name in stale + kept
    )
    assert run_import(app, make) == (0, "", "")
    assert front_end(app) == (HTML_AFTER, JS_AFTER)
    assert beside(app) == starts.LEFT_AS_DESIGNED | {name: b"partial" for name in kept}


def test_no_lock_file_where_there_is_no_front_end(tmp_path):
    folder = tmp_path / "bare"
    folder.mkdir()
    shutil.copy2(module_file(), folder)
    code, out, err = run_import(folder)
    assert (code, err) == (0, "")
    assert [line.split(":")[0] for line in out.splitlines()] == ["An error occurred"] * 4
    assert beside(folder) == {}


# Where the installation is stopped by an error outside the Exception family, which goes
# on to the importer: the first call of `target` raises KeyboardInterrupt.
INTERRUPT = textwrap.dedent("""
    import builtins, fcntl, json, os, sys
    sys.path.insert(0, {folder!r})
    folder, target = {folder!r}, {target!r}
    owner, name = target.split(".")
    real = getattr(os if owner == "os" else builtins, name)
    def interrupting(*args, **kwargs):
        setattr(os if owner == "os" else builtins, name, real)
        raise KeyboardInterrupt
    setattr(os if owner == "os" else builtins, name, interrupting)
    try:
        import Add_strategy_Sorvane
        outcome = "imported"
    except KeyboardInterrupt:
        outcome = "interrupted"
    # The lock is free again: a new open file description of this process gets it at once.
    fd = os.open(os.path.join(folder, "index.html.lock"), os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        free = True
    except BlockingIOError:
        free = False
    os.close(fd)
    left = sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))
    files = [open(os.path.join(folder, n)).read() for n in ("index.html", "scripts.js")]
    import Add_strategy_Sorvane  # a body that failed runs again
    print(json.dumps([outcome, free, left, files]))
""")


@pytest.mark.parametrize(
    "target",
    [
        "os.listdir",  # the clean-up of leftovers, under the lock
        "builtins.open",  # the check, reading the page
        "os.chmod",  # the temporary file written, not yet in place
        "os.replace",  # the same, a moment later
    ],
)
def test_an_interrupted_installation_leaves_no_lock_and_no_temporary_file(app, target):
    script = INTERRUPT.format(folder=str(app), target=target)
    done = processes.run([sys.executable, "-c", script])
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == ["interrupted", True, [], [HTML, JS]]
    assert front_end(app) == (HTML_AFTER, JS_AFTER)
    assert beside(app) == starts.LEFT_AS_DESIGNED


ALLOCATION_CALLS = {
    **{name: f'm.{name}(path, "BLOCK\\n", "anchor")' for name in signatures.INSERTIONS},
    **{name: f'm.{name}(path, ["one"])' for name in signatures.REMOVALS},
}


# One failed allocation, and a lasting exhaustion (8 in a row): the clean-up of the
# temporary file must not need what just ran out.
@pytest.mark.parametrize("in_a_row", [1, 8])
@pytest.mark.parametrize("operation", ALLOCATION_CALLS)
def test_failed_allocations_leave_no_temporary_file(tmp_path, operation, in_a_row):
    pytest.importorskip("_testcapi")
    path = tmp_path / "page.html"
    script = textwrap.dedent(f"""
        import io, os, sys, contextlib, _testcapi
        sys.path.insert(0, {str(module_file().parent)!r})
        sys._MEIPASS = {str(tmp_path / "empty")!r}  # the import's own installation finds nothing
        with contextlib.redirect_stdout(io.StringIO()):
            import Add_strategy_Sorvane as m
        path = {str(path)!r}
        def attempt(k):
            _testcapi.set_nomemory(k, k + {in_a_row})
            try:
                {ALLOCATION_CALLS[operation]}
            except BaseException as error:  # MemoryError, or what a failed allocation gave
                return error
            finally:
                _testcapi.remove_mem_hooks()
        outcomes = set()
        for k in range(1, 400):
            with open(path, "w") as f:
                f.write("one\\nanchor\\ntwo\\nthree\\nfour\\n")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                raised = attempt(k)
            left = [n for n in os.listdir(os.path.dirname(path)) if n.endswith(".tmp")]
            if left:
                print("left", k, left)
                break
            outcomes.add("raised" if raised is not None else out.getvalue().split(":")[0])
        print(sorted(outcomes))
    """)
    done = processes.run([sys.executable, "-c", script])
    assert done.returncode == 0, done.stderr[-2000:]
    assert "left" not in done.stdout, done.stdout
    # Some allocations did fail: printed by the insertions, raised by the removals.
    assert "An error occurred" in done.stdout or "raised" in done.stdout, done.stdout
