"""Hosts that start at the same moment, and what ended processes leave beside the files.

Several processes import Add_strategy_Sorvane on one front end at once, over many
rounds: each block must be there exactly once and each file whole. A stale lock of a
killed process is taken over; temporary files of processes that no longer run are
removed before the installation edits, those of running ones are kept.
"""
import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from test_patcher_install import HTML, HTML_AFTER, JS, JS_AFTER, module_file

PROCESSES = 4
ROUNDS = 12

# Every child waits for the go file, then imports at once.
CHILD = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, {folder!r})
    go = {go!r}
    while not os.path.exists(go):
        time.sleep(0.0005)
    import Add_strategy_Sorvane
""")


@pytest.fixture
def app(tmp_path):
    folder = tmp_path / "app"
    folder.mkdir()
    shutil.copy2(module_file(), folder)
    return folder


def fresh(folder):
    (folder / "index.html").write_text(HTML)
    (folder / "scripts.js").write_text(JS)


def leftovers(folder):
    return sorted(name for name in os.listdir(folder)
                  if name.endswith((".tmp", ".lock", ".break")))


def dead_pid():
    """The id of a process that has ended."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_simultaneous_imports_add_every_block_once(app, tmp_path):
    for round_number in range(ROUNDS):
        fresh(app)
        go = tmp_path / f"go-{round_number}"
        script = CHILD.format(folder=str(app), go=str(go))
        children = [subprocess.Popen([sys.executable, "-c", script], cwd=tmp_path,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for _ in range(PROCESSES)]
        time.sleep(0.3)  # all of them started and waiting
        go.touch()
        results = [child.communicate(timeout=120) + (child.returncode,) for child in children]
        assert results == [("", "", 0)] * PROCESSES, f"round {round_number}"
        html = (app / "index.html").read_text()
        js = (app / "scripts.js").read_text()
        assert (html, js) == (HTML_AFTER, JS_AFTER), f"round {round_number}"
        assert leftovers(app) == []


def run_import(app):
    done = subprocess.run([sys.executable, "-c",
                           f"import sys; sys.path.insert(0, {str(app)!r}); "
                           "import Add_strategy_Sorvane"],
                          cwd=app.parent, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("owner, age", [
    ("ended", 0),       # its owner has ended
    ("none", 3600),     # its owner died before writing its id, long ago
    ("running", 3600),  # the id of a running process (a reused id), but far too old
])
def test_a_stale_lock_is_taken_over(app, owner, age):
    content = {"ended": f"{dead_pid()}\n", "none": "", "running": f"{os.getpid()}\n"}[owner]
    fresh(app)
    for name in ("index.html", "scripts.js"):
        lock = app / (name + ".lock")
        lock.write_text(content)
        if age:
            then = time.time() - age
            os.utime(lock, (then, then))
    started = time.monotonic()
    assert run_import(app) == (0, "", "")
    assert time.monotonic() - started < 20  # not the 30 s of a lock's age limit
    assert (app / "index.html").read_text() == HTML_AFTER
    assert (app / "scripts.js").read_text() == JS_AFTER
    assert leftovers(app) == []


def test_a_live_lock_is_waited_for(app):
    fresh(app)
    lock = app / "index.html.lock"
    holder = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        lock.write_text(f"{holder.pid}\n")
        child = subprocess.Popen([sys.executable, "-c",
                                  f"import sys; sys.path.insert(0, {str(app)!r}); "
                                  "import Add_strategy_Sorvane"], cwd=app.parent,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.0)
        assert child.poll() is None  # waiting for the live lock
        assert (app / "index.html").read_text() == HTML
        lock.unlink()
        assert child.communicate(timeout=60) == ("", "")
    finally:
        holder.kill()
        holder.wait()
    assert (app / "index.html").read_text() == HTML_AFTER
    assert (app / "scripts.js").read_text() == JS_AFTER


def test_temporary_files_of_ended_processes_are_removed(app):
    fresh(app)
    gone = dead_pid()
    stale = [f"index.html.{gone}-0.tmp", f"index.html.{gone}-7.tmp", f"scripts.js.{gone}-0.tmp"]
    kept = [f"index.html.{os.getpid()}-0.tmp",  # a running process's (this one)
            f"index.html.x{gone}-0.tmp", f"index.html.{gone}-0.tmp.bak",
            f"other.html.{gone}-0.tmp", f"index.html.{gone}.tmp"]
    for name in stale + kept:
        (app / name).write_text("partial")
    assert run_import(app) == (0, "", "")
    assert (app / "index.html").read_text() == HTML_AFTER
    assert sorted(n for n in os.listdir(app) if n.endswith((".tmp", ".bak"))) == sorted(kept)


def test_failed_allocations_leave_no_temporary_file(tmp_path):
    pytest.importorskip("_testcapi")
    path = tmp_path / "page.html"
    script = textwrap.dedent(f"""
        import io, os, sys, contextlib, _testcapi
        sys.path.insert(0, {str(module_file().parent)!r})
        sys._MEIPASS = {str(tmp_path / "empty")!r}  # the import's own installation finds nothing
        with contextlib.redirect_stdout(io.StringIO()):
            import Add_strategy_Sorvane as m
        path = {str(path)!r}
        outcomes = set()
        for k in range(1, 400):
            with open(path, "w") as f:
                f.write("one\\nanchor\\ntwo\\n")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                _testcapi.set_nomemory(k, k + 1)
                try:
                    m.add_code_after_line(path, "BLOCK\\n", "anchor")
                finally:
                    _testcapi.remove_mem_hooks()
            left = [n for n in os.listdir(os.path.dirname(path)) if n.endswith(".tmp")]
            if left:
                print("left", k, left)
                break
            outcomes.add(out.getvalue().split(":")[0])
        print(sorted(outcomes))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "left" not in done.stdout, done.stdout
    assert "An error occurred" in done.stdout  # some allocations did fail
