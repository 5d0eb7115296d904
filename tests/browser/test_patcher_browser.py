"""The installed Sorvane form in a real browser.

The project's sample host front end (host_sim/frontend) is copied beside the
built module and patched by importing it in a new interpreter; the page is then
loaded in headless Chromium and the form is walked through its states as a user
would: choosing from the menus, typing numbers and leaving the field, pressing
Start.
"""

import json
import os
import shutil
import signal
import sys

import pytest

pytest.importorskip("playwright.sync_api", reason="the playwright package is not installed")

from testkit import processes
from testkit.chromium import chromium_context, watch_errors
from testkit.paths import ROOT
from testkit.hostfiles import module_file
from testkit.small_disk import mount_small_disk

FRONTEND = ROOT / "host_sim" / "frontend"
MESSAGE = "The second choice must be different from the first one!"
FIELDS = [
    "option_menu_sorvane",
    "first_dozen_bet_sorvane",
    "second_dozen_bet_sorvane",
    "first_column_bet_sorvane",
    "second_column_bet_sorvane",
]

OFF = {"container": False, "option": "", "dozens": False, "columns": False, "required": []}
CHOSEN = {**OFF, "container": True, "required": ["option_menu_sorvane"]}
DOZENS = {
    "container": True,
    "option": "Sorvane Dozens",
    "dozens": True,
    "columns": False,
    "required": ["option_menu_sorvane", "first_dozen_bet_sorvane", "second_dozen_bet_sorvane"],
}
COLUMNS = {
    "container": True,
    "option": "Sorvane Columns",
    "dozens": False,
    "columns": True,
    "required": ["option_menu_sorvane", "first_column_bet_sorvane", "second_column_bet_sorvane"],
}


@pytest.fixture(scope="module")
def patched_page(tmp_path_factory):
    app = tmp_path_factory.mktemp("host")
    shutil.copytree(FRONTEND, app, dirs_exist_ok=True)
    shutil.copy2(module_file(), app)
    done = processes.run(
        [
            sys.executable,
            "-c",
            f"import sys; sys.path.insert(0, {str(app)!r}); import Add_strategy_Sorvane",
        ],
    )
    assert (done.returncode, done.stdout) == (0, ""), done.stderr
    assert (app / "index.html").read_text().count('<option value="Sorvane">Sorvane</option>') == 1
    assert "function toggleSorvaneOptions()" in (app / "scripts.js").read_text()
    return app / "index.html"


@pytest.fixture(scope="module")
def context():
    with chromium_context() as context:
        yield context


class Form:
    """The patched page in a fresh tab, with the few moves a user makes."""

    def __init__(self, page):
        self.page = page

    def state(self):
        return self.page.evaluate(
            """(fields) => {
            const el = (id) => document.getElementById(id);
            return {
                container: el('sorvane_container').checkVisibility(),
                option: el('option_menu_sorvane').value,
                dozens: el('sorvane_dozens_options').checkVisibility(),
                columns: el('sorvane_columns_options').checkVisibility(),
                required: fields.filter((id) => el(id).hasAttribute('required')),
            };
        }""",
            FIELDS,
        )

    def message(self, element_id):
        return self.page.evaluate(
            "(id) => document.getElementById(id).validationMessage", element_id
        )

    def visible(self, element_id):
        return self.page.evaluate(
            "(id) => document.getElementById(id).checkVisibility()", element_id
        )

    def type(self, element_id, value):
        self.page.fill(f"#{element_id}", value)
        self.page.press(f"#{element_id}", "Tab")  # leaving the field commits it: a change event

    def strategy(self, value):
        self.page.select_option("#option_menu_strategy", value)

    def option(self, value):
        self.page.select_option("#option_menu_sorvane", value)

    def choose(self, option, first, second):
        """One of Sorvane's options, and the two numbers of that option typed in."""
        self.option(option)
        group = "dozen" if option == "Sorvane Dozens" else "column"
        self.type(f"first_{group}_bet_sorvane", first)
        self.type(f"second_{group}_bet_sorvane", second)

    def set_by_script(self, **values):
        self.page.evaluate(
            """(values) => { for (const [id, value] of Object.entries(values))
            document.getElementById(id).value = value; }""",
            values,
        )


@pytest.fixture
def form(context, patched_page):
    page = context.new_page()
    errors = watch_errors(page)
    page.goto(patched_page.as_uri())
    yield Form(page)
    page.close()
    assert errors == []


def test_page_structure(form):
    # One Sorvane entry right after Quillon, the form inside the strategy fieldset and
    # closed before the host's next element, no id twice.
    assert form.page.evaluate("""() => {
        const menu = [...document.getElementById('option_menu_strategy').options].map((o) => o.value);
        const ids = [...document.querySelectorAll('[id]')].map((e) => e.id);
        const columns = document.getElementById('sorvane_columns_options');
        return {
            menu,
            duplicates: ids.filter((id, i) => ids.indexOf(id) !== i),
            fieldset: columns.closest('fieldset').id,
            nextOfForm: columns.nextElementSibling,
            actionsInside: document.querySelector('.actions').closest('fieldset'),
            labels: [...document.getElementById('option_menu_sorvane').options].map((o) => o.text),
        };
    }""") == {
        "menu": ["", "Orrin", "Quillon", "Sorvane"],
        "duplicates": [],
        "fieldset": "strategy_settings",
        "nextOfForm": None,
        "actionsInside": None,
        "labels": ["Select a Sorvane option:", "Sorvane Dozens", "Sorvane Columns"],
    }
    assert form.state() == OFF
    form.strategy("Sorvane")
    assert form.state() == CHOSEN
    assert form.page.get_attribute("#option_menu_sorvane", "required") == "required"
    form.option("Sorvane Dozens")
    assert form.state() == DOZENS
    form.option("Sorvane Columns")
    assert form.state() == COLUMNS


def test_the_pair_check_of_the_dozens(form):
    form.strategy("Sorvane")
    form.option("Sorvane Dozens")
    # The pair check runs on change events only and compares the texts.
    form.set_by_script(first_dozen_bet_sorvane="2", second_dozen_bet_sorvane="2")
    assert form.message("second_dozen_bet_sorvane") == ""
    form.page.fill("#first_dozen_bet_sorvane", "")
    form.page.fill("#second_dozen_bet_sorvane", "")
    steps = [
        ("second_dozen_bet_sorvane", "1", ""),
        ("second_dozen_bet_sorvane", "", MESSAGE),  # two empty fields count as equal
        ("first_dozen_bet_sorvane", "2", None),  # the second field is empty now
        ("second_dozen_bet_sorvane", "2", MESSAGE),
    ]
    for field, value, message in steps:
        form.type(field, value)
        if message is not None:
            assert form.message("second_dozen_bet_sorvane") == message, (field, value)
    assert (
        form.page.evaluate("() => document.getElementById('strategy_form').checkValidity()")
        is False
    )
    form.type("first_dozen_bet_sorvane", "3")
    assert form.message("second_dozen_bet_sorvane") == ""  # a change of the first clears it
    form.type("second_dozen_bet_sorvane", "3")
    assert form.message("second_dozen_bet_sorvane") == MESSAGE


def test_switching_options_keeps_each_groups_message(form):
    form.strategy("Sorvane")
    form.choose("Sorvane Dozens", "3", "3")
    form.option("Sorvane Columns")
    assert form.state() == COLUMNS
    assert form.message("second_dozen_bet_sorvane") == MESSAGE
    form.type("first_column_bet_sorvane", "1")
    form.type("second_column_bet_sorvane", "1")
    assert form.message("second_column_bet_sorvane") == MESSAGE
    form.option("Sorvane Dozens")
    assert form.state() == DOZENS
    assert form.message("second_column_bet_sorvane") == MESSAGE

    # Any other value of the option menu: both groups hidden, the four fields free,
    # both messages cleared. Only a script can pick the placeholder.
    form.page.evaluate("""() => {
        const menu = document.getElementById('option_menu_sorvane');
        menu.selectedIndex = 0;
        menu.dispatchEvent(new Event('change'));
    }""")
    assert form.state() == CHOSEN
    assert [
        form.message("second_dozen_bet_sorvane"),
        form.message("second_column_bet_sorvane"),
    ] == ["", ""]


def test_leaving_sorvane(form):
    form.strategy("Sorvane")
    form.choose("Sorvane Dozens", "3", "3")
    form.choose("Sorvane Columns", "1", "3")
    form.type("second_column_bet_sorvane", "1")
    assert form.message("second_column_bet_sorvane") == MESSAGE
    # Away from Sorvane: off from any state, numbers kept, messages cleared.
    form.strategy("Orrin")
    assert form.state() == OFF
    assert form.page.evaluate(
        "(ids) => ids.map((id) => document.getElementById(id).value)", FIELDS[1:]
    ) == ["3", "3", "1", "1"]
    assert [
        form.message("second_dozen_bet_sorvane"),
        form.message("second_column_bet_sorvane"),
    ] == ["", ""]
    assert [
        form.visible("orrin_container"),
        form.page.get_attribute("#option_menu_orrin", "required"),
    ] == [True, "required"]
    form.strategy("Sorvane")
    assert form.state() == CHOSEN  # the groups stay hidden
    assert form.visible("orrin_container") is False


@pytest.mark.parametrize(
    "value, validity",
    [
        ("4", [False, True, False, False]),  # too large
        ("0", [False, False, True, False]),  # too small
        ("1.5", [False, False, False, True]),  # no whole number
        ("2", [True, False, False, False]),
    ],
)
def test_a_number_field_takes_1_2_or_3(form, value, validity):
    form.strategy("Sorvane")
    form.option("Sorvane Dozens")
    form.type("first_dozen_bet_sorvane", value)
    assert (
        form.page.evaluate("""() => {
        const v = document.getElementById('first_dozen_bet_sorvane').validity;
        return [v.valid, v.rangeOverflow, v.rangeUnderflow, v.stepMismatch];
    }""")
        == validity
    )


def test_the_hosts_quillon_options_still_work(form):
    # The host's last listener closes after the brindle reset, where the form's
    # script was inserted.
    form.strategy("Quillon")
    assert form.state() == OFF
    form.page.select_option("#option_menu_quillon", "Quillon Brindle")
    assert [
        form.visible("brindle_container"),
        form.page.get_attribute("#brindle_center_input", "required"),
    ] == [True, "required"]
    form.type("brindle_center_input", "17")
    form.page.select_option("#option_menu_quillon", "Quillon Sweep")
    assert [form.visible("brindle_container"), form.page.input_value("#brindle_center_input")] == [
        False,
        "",
    ]


def test_an_invalid_form_blocks_the_start_and_a_valid_one_is_saved(form):
    form.page.fill("#base_unit", "0.5")
    form.page.fill("#goal", "20")
    form.page.fill("#loss_limit", "50")
    form.strategy("Sorvane")
    form.option("Sorvane Dozens")
    form.type("first_dozen_bet_sorvane", "1")
    form.type("second_dozen_bet_sorvane", "1")
    form.page.click("#start_button")
    assert form.page.text_content("#saved_form_data") == ""
    assert form.page.evaluate("""() => [...document.querySelectorAll(
        '#strategy_form input:invalid, #strategy_form select:invalid')]
        .map((e) => [e.id, e.validationMessage])""") == [["second_dozen_bet_sorvane", MESSAGE]]
    form.type("second_dozen_bet_sorvane", "3")
    form.page.click("#start_button")
    assert json.loads(form.page.text_content("#saved_form_data")) == {
        "base_unit": "0.5",
        "goal": "20",
        "loss_limit": "50",
        "option_menu_strategy": "Sorvane",
        "option_menu_sorvane": "Sorvane Dozens",
        "first_dozen_bet_sorvane": "1",
        "second_dozen_bet_sorvane": "3",
        "first_column_bet_sorvane": "",
        "second_column_bet_sorvane": "",
        "brindle_center": "",
    }
    assert form.page.text_content("#form_status") == "Options saved."


# --- the host's own strategies after every way an installation can fail -------------------

LOCK = "index.html.lock"
ANCHOR4 = 'brindleInput.value = "";'

# Kills the start itself as it replaces scripts.js, index.html already replaced.
KILLED_BETWEEN = """
import os, signal, sys
sys.path.insert(0, {folder!r})
def hook(event, args):
    if event == "os.rename" and str(args[1]).endswith("scripts.js"):
        os.kill(os.getpid(), signal.SIGKILL)
sys.addaudithook(hook)
import Add_strategy_Sorvane
"""


def mounted_small_disk(app, free):
    """A tmpfs at app/disk holding the front end, with about `free` bytes left in it."""
    disk = mount_small_disk(app / "disk")
    for name in ("index.html", "scripts.js"):
        shutil.copy2(app / name, disk / name)
    status = os.statvfs(disk)
    with open(disk / "filler", "wb") as file:
        file.write(b"\0" * max(0, status.f_bavail * status.f_frsize - free))
    return disk


def immutable_page(app):
    done = processes.run(["chattr", "+i", str(app / "index.html")])
    if done.returncode != 0:
        pytest.skip("the file system here has no immutable flag")


# kind: how the front end is spoilt, and the folder the start installs into.
def fourth_anchor_missing(app):
    script = (app / "scripts.js").read_text()
    assert script.count(ANCHOR4) == 1
    (app / "scripts.js").write_text(script.replace(ANCHOR4, 'brindleInput.value = "0";'))
    return app


def read_only_page(app):
    immutable_page(app)
    return app


def lock_a_folder(app):
    (app / LOCK).mkdir()
    return app


def lock_a_dangling_symlink(app):
    (app / LOCK).symlink_to(app / "nowhere" / "target")
    return app


def full_disk(app):
    # Room for index.html's new text and its old bytes, not for scripts.js's new text.
    page = (app / "index.html").stat().st_size
    return mounted_small_disk(app, 2 * page + 4096)


KINDS = [fourth_anchor_missing, read_only_page, lock_a_folder, lock_a_dangling_symlink, full_disk]


def host_strategies(context, page_file):
    """What the page shows for each of the host's own strategies, and its script's errors."""
    page = context.new_page()
    errors = watch_errors(page)
    page.goto(page_file.as_uri())
    shown = {}
    for strategy, container in (("Orrin", "orrin_container"), ("Quillon", "quillon_container")):
        page.select_option("#option_menu_strategy", strategy)
        shown[strategy] = page.evaluate(
            "(id) => document.getElementById(id).checkVisibility()", container
        )
    page.close()
    return shown, errors


@pytest.fixture
def host(tmp_path):
    """The sample front end beside the module; flags and mounts undone after the test."""
    app = tmp_path / "host"
    shutil.copytree(FRONTEND, app)
    shutil.copy2(module_file(), app)
    yield app
    processes.run(["chattr", "-i", str(app / "index.html")])
    if (app / "disk").is_dir() and os.path.ismount(app / "disk"):
        processes.run(["umount", str(app / "disk")], check=True)


def start(app, folder, script=None):
    code = script or (
        f"import sys; sys.path.insert(0, {str(app)!r}); sys._MEIPASS = {str(folder)!r}\n"
        "import Add_strategy_Sorvane"
    )
    return processes.run([sys.executable, "-c", code])


@pytest.mark.skipif(os.name != "posix", reason="uses POSIX flags, links and mounts")
@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.__name__)
def test_the_hosts_own_strategies_show_their_options_after_each_failure(context, host, kind):
    folder = kind(host)
    before = {name: (folder / name).read_bytes() for name in ("index.html", "scripts.js")}
    done = start(host, folder)
    assert done.returncode == 0, done.stderr
    after = {name: (folder / name).read_bytes() for name in before}
    installed = (
        after["index.html"].count(b'<option value="Sorvane">') == 1
        and after["scripts.js"].count(b"function toggleSorvaneOptions()") == 1
    )
    assert after == before or installed, done.stdout
    assert host_strategies(context, folder / "index.html") == (
        {"Orrin": True, "Quillon": True},
        [],
    )


@pytest.mark.skipif(os.name != "posix", reason="kills with SIGKILL")
def test_a_start_killed_between_the_two_replacements_leaves_a_page_that_works(context, host):
    done = start(host, host, KILLED_BETWEEN.format(folder=str(host)))
    assert done.returncode == -signal.SIGKILL
    assert b'<option value="Sorvane">' in (host / "index.html").read_bytes()
    assert (host / "scripts.js").read_bytes() == (FRONTEND / "scripts.js").read_bytes()
    assert host_strategies(context, host / "index.html") == ({"Orrin": True, "Quillon": True}, [])


def test_the_check_sees_a_page_that_a_partial_installation_breaks(context, host, patched_page):
    # The state that independent edits left where the fourth anchor was missing: the call
    # of the form's function without the function. The page's script stops at load.
    script = (patched_page.parent / "scripts.js").read_text()
    start_of_function = script.index("\nfunction toggleSorvaneOptions()")
    end = script.index("\n}\n", start_of_function) + 3
    shutil.copy2(patched_page, host / "index.html")
    (host / "scripts.js").write_text(script[:start_of_function] + "\n" + script[end:])
    shown, errors = host_strategies(context, host / "index.html")
    assert any("toggleSorvaneOptions is not defined" in error for error in errors), errors
    assert shown == {"Orrin": True, "Quillon": False}
