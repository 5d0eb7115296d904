"""The installation that importing Add_strategy_Sorvane runs.

Every case runs in a fresh interpreter, with the built module copied beside
(or away from) small host files, as the host would load it.
"""

import json
import os
import shutil
import sys
import textwrap

import pytest

import Add_strategy_Sorvane as patcher
from testkit import processes
from testkit.hostfiles import (
    BRINDLE,
    HTML,
    HTML_AFTER,
    JS,
    JS_AFTER,
    QUILLON,
    module_file,
    not_installed,
)

NAMES = [
    "os",
    "sys",
    "add_code_after_line",
    "add_code_after_two_lines",
    "add_code_after_three_lines",
    "delete_blocks_from_html_file",
    "delete_blocks_from_js_file",
    "code1",
    "code2",
    "code3",
    "code4",
    "base_path",
    "file_path_html",
    "file_path_js",
]


@pytest.fixture
def app(tmp_path):
    """A host folder: the module beside index.html and scripts.js."""
    folder = tmp_path / "app"
    folder.mkdir()
    shutil.copy2(module_file(), folder)
    (folder / "index.html").write_text(HTML)
    (folder / "scripts.js").write_text(JS)
    return folder


def run_host(folder, body="import Add_strategy_Sorvane"):
    """Runs `body` in a new interpreter whose first import folder is `folder`."""
    script = f"import sys\nsys.path.insert(0, {str(folder)!r})\n" + textwrap.dedent(body)
    done = processes.run(
        [sys.executable, "-c", script],
        cwd=folder.parent,
    )
    assert done.stderr == "" or done.returncode != 0, done.stderr
    return done


def test_import_installs_the_four_blocks(app):
    done = run_host(
        app,
        """
        import json, Add_strategy_Sorvane as m
        print(json.dumps({"names": [k for k in vars(m) if not k.startswith("__")],
                          "paths": [m.base_path, m.file_path_html, m.file_path_js],
                          "os": m.os is sys.modules["os"], "sys": m.sys is sys}))
    """,
    )
    assert done.returncode == 0, done.stderr
    facts = json.loads(done.stdout)  # the installation itself printed nothing
    assert facts == {
        "names": NAMES,
        "os": True,
        "sys": True,
        "paths": [str(app), str(app / "index.html"), str(app / "scripts.js")],
    }
    assert (app / "index.html").read_text() == HTML_AFTER
    assert (app / "scripts.js").read_text() == JS_AFTER


def test_a_frozen_host_edits_its_unpack_folder(app, tmp_path):
    unpacked = tmp_path / "unpacked"
    unpacked.mkdir()
    (unpacked / "index.html").write_text(HTML)
    (unpacked / "scripts.js").write_text(JS)
    done = run_host(
        app,
        f"""
        sys._MEIPASS = {str(unpacked)!r}
        import Add_strategy_Sorvane as m
        print(m.base_path, m.file_path_js)
    """,
    )
    assert done.stdout == f"{unpacked} {unpacked / 'scripts.js'}\n"
    assert (unpacked / "index.html").read_text() == HTML_AFTER
    assert (unpacked / "scripts.js").read_text() == JS_AFTER
    assert (app / "index.html").read_text() == HTML
    assert (app / "scripts.js").read_text() == JS


@pytest.mark.parametrize(
    "missing, kept, after",
    [
        ("index.html", "scripts.js", JS_AFTER),
        ("scripts.js", "index.html", HTML_AFTER),
    ],
)
def test_a_missing_file_is_reported_and_the_other_still_edited(app, missing, kept, after):
    (app / missing).unlink()
    done = run_host(app)
    assert done.returncode == 0
    message = f"An error occurred: [Errno 2] No such file or directory: {str(app / missing)!r}\n"
    assert done.stdout == message * 2
    assert (app / kept).read_text() == after
    assert not (app / missing).exists()


QUILLON_BARE = QUILLON.replace("</option> ", "</option>")


@pytest.mark.parametrize(
    "page, reported, edit",
    [
        # No blank after the closing tag: no menu entry, and so nothing at all.
        (HTML.replace(QUILLON, QUILLON_BARE), '<option value="Quillon">Quillon</option> ', 1),
        # 39 blanks: no form, and so nothing at all; 41 blanks still hold the anchor.
        (HTML.replace(BRINDLE, BRINDLE[1:]), BRINDLE.rstrip("\n"), 2),
        (HTML.replace(BRINDLE, " " + BRINDLE), None, None),
    ],
)
def test_anchor_lines_must_match_exactly(app, page, reported, edit):
    (app / "index.html").write_text(page)
    done = run_host(app)
    if reported is None:
        assert done.stdout == ""
        assert (app / "index.html").read_text() == HTML_AFTER.replace(BRINDLE, " " + BRINDLE)
        assert (app / "scripts.js").read_text() == JS_AFTER
    else:
        assert done.stdout == (
            f"Target line '{reported}' not found in file. Code not added.\n"
            + not_installed([edit], app / "index.html")
        )
        assert (app / "index.html").read_text() == page
        assert (app / "scripts.js").read_text() == JS


def test_one_process_installs_once_and_keeps_one_module(app):
    # After the first import the files are put back; any later edit would show.
    done = run_host(
        app,
        f"""
        import importlib, json, pathlib
        import Add_strategy_Sorvane as first
        folder = pathlib.Path({str(app)!r})
        edited = [(folder / n).read_text() for n in ("index.html", "scripts.js")]
        (folder / "index.html").write_text({HTML!r})
        (folder / "scripts.js").write_text({JS!r})
        import Add_strategy_Sorvane as second
        reloaded = importlib.reload(first)
        del sys.modules["Add_strategy_Sorvane"]
        import Add_strategy_Sorvane as third
        again = importlib.import_module("Add_strategy_Sorvane")
        print(json.dumps({{"same": [m is first for m in (second, reloaded, third, again)],
                          "edited": edited}}))
    """,
    )
    assert done.returncode == 0, done.stderr
    facts = json.loads(done.stdout)
    assert facts == {"same": [True] * 4, "edited": [HTML_AFTER, JS_AFTER]}
    assert (app / "index.html").read_text() == HTML
    assert (app / "scripts.js").read_text() == JS


def test_a_second_process_adds_nothing(app):
    first = run_host(app)
    second = run_host(app)
    assert (first.stdout, second.stdout) == ("", "")
    assert (app / "index.html").read_text() == HTML_AFTER
    assert (app / "scripts.js").read_text() == JS_AFTER
    assert (app / "index.html").read_text().count('<option value="Sorvane">') == 1
    assert (app / "scripts.js").read_text().count("function toggleSorvaneOptions()") == 1


def test_a_partly_installed_host_gets_the_missing_blocks_only(app):
    (app / "scripts.js").write_text(JS_AFTER.replace(patcher.code3, "\n"))
    done = run_host(app)
    assert done.stdout == ""
    assert (app / "index.html").read_text() == HTML_AFTER
    assert (app / "scripts.js").read_text() == JS_AFTER


def test_a_failed_body_keeps_no_module_and_a_later_import_runs_it(app):
    done = run_host(
        app,
        f"""
        import json, pathlib
        sys._MEIPASS = 5
        try:
            import Add_strategy_Sorvane
        except TypeError as error:
            failure = str(error)
        untouched = pathlib.Path({str(app / "index.html")!r}).read_text() == {HTML!r}
        present = "Add_strategy_Sorvane" in sys.modules
        del sys._MEIPASS
        import Add_strategy_Sorvane as m
        print(json.dumps([failure, untouched, present, m.base_path]))
    """,
    )
    assert done.returncode == 0, done.stderr
    failure, untouched, present, base_path = json.loads(done.stdout)
    with pytest.raises(TypeError) as error:
        os.path.join(5, "index.html")
    assert failure == str(error.value)
    assert (untouched, present, base_path) == (True, False, str(app))
    assert (app / "index.html").read_text() == HTML_AFTER
    assert (app / "scripts.js").read_text() == JS_AFTER
