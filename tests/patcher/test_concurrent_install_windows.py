"""Host starts on Windows at the same moment, and a start while another process holds the
page open (the host's own server, a virus scanner).

Windows forbids replacing or removing a file that another process holds open, and it
locks with LockFileEx: several processes import Add_strategy_Sorvane on one front end at
once, over many rounds, and each block must be there exactly once, each file whole, no
error printed and nothing left beside the two files but the lock's empty file.
"""

import os
import sys
import textwrap
import time

import pytest

from testkit import starts
from testkit.hostfiles import HTML, HTML_AFTER, JS, JS_AFTER, beside, front_end, not_installed

pytestmark = pytest.mark.skipif(
    sys.platform != "win32", reason="Windows' sharing rules and LockFileEx"
)

# Holds a file open as a reader would (Python's open shares reading and writing, not
# deletion: the file can be neither replaced nor removed), until `release` exists.
HOLDER = textwrap.dedent("""
    import os, time
    with open({held_file!r}) as page:
        open({held!r}, "w").close()
        while not os.path.exists({release!r}):
            time.sleep(0.005)
""")


def output(outcome):
    """What an ended child printed (stdout, then stderr), as finished() gives it; it must
    have ended well."""
    code, out, err = outcome
    assert code == 0, err
    return out + err


def finished(process):
    return output(starts.finished(process))


def test_simultaneous_starts_add_every_block_once(app, tmp_path):
    for round_number, outcomes in starts.rounds(app, tmp_path):
        printed = [output(outcome) for outcome in outcomes]
        assert not [text for text in printed if "An error occurred" in text], (
            f"round {round_number}: {printed}"
        )
        assert front_end(app) == (HTML_AFTER, JS_AFTER), f"round {round_number}"
        assert beside(app) == starts.LEFT_AS_DESIGNED, f"round {round_number}"


@pytest.mark.parametrize(
    "held_file, released",
    [("index.html", True), ("index.html", False), ("scripts.js", False)],
    ids=["released-while-retrying", "page-held-throughout", "script-held-throughout"],
)
def test_a_start_while_a_file_is_held_open(app, tmp_path, held_file, released):
    holder = starts.Holder(HOLDER, tmp_path, held_file=app / held_file)
    start = starts.start(starts.START, folder=app, ready=tmp_path / "ready", go=tmp_path / "ready")
    try:
        if released:
            # The start has written its new page and is retrying the replacement: let go.
            starts.wait_until(
                lambda: any(
                    name.startswith("index.html.") and name.endswith(".tmp")
                    for name in os.listdir(app)
                ),
                start,
                "the start never wrote its new page",
            )
            time.sleep(0.5)
            holder.release_file.touch()
        printed = finished(start)
    finally:
        output(holder.release())
    if released:
        assert "An error occurred" not in printed, printed
        assert front_end(app) == (HTML_AFTER, JS_AFTER)
    else:
        # Held past the retries (10 s): the replacement refused is reported, naming the
        # file, and the front end is left as it was, index.html put back where the script
        # was the one held.
        lines = printed.splitlines()
        edits = [1, 2] if held_file == "index.html" else [3, 4]
        assert len(lines) == 2 and lines[0].startswith("An error occurred"), printed
        assert held_file in lines[0], printed
        assert lines[1] + "\n" == not_installed(edits, app / held_file), printed
        assert front_end(app) == (HTML, JS)
    assert beside(app) == starts.LEFT_AS_DESIGNED


def test_after_the_import_the_lock_file_can_be_renamed(app):
    # No handle of the start refers to it any more.
    lock = app / "index.html.lock"
    code = textwrap.dedent("""
        import os, sys
        sys.path.insert(0, {folder!r})
        import Add_strategy_Sorvane
        os.rename({lock!r}, {lock!r} + ".moved")
        os.rename({lock!r} + ".moved", {lock!r})
        print("renamed")
    """)
    assert finished(starts.start(code, folder=app, lock=lock)) == "renamed\n"
    assert front_end(app) == (HTML_AFTER, JS_AFTER)
    assert beside(app) == starts.LEFT_AS_DESIGNED
