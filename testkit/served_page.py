"""The served page in a real browser: a page of a fresh Chromium profile at a running
`python -m host_sim serve`, its script and console errors collected, and the steps a user
takes on it (typing values, choosing the strategy, Save, waiting for a session's state)."""

import contextlib
import re

from playwright.sync_api import expect

from testkit.chromium import chromium_context
from testkit.support import LONG_TIMEOUT


@contextlib.contextmanager
def served_page(server, width=900):
    """A page of a fresh browser profile at the server's address. Script errors and
    console errors are collected in page.errors and must stay empty; the browser's
    console lines for refused requests go to page.refused (their status codes) and
    must be the ones the test expects in page.expect_refused."""
    with chromium_context(viewport={"width": width, "height": 1200}) as context:
        tab = context.pages[0] if context.pages else context.new_page()
        tab.errors, tab.refused, tab.expect_refused = [], [], []

        def console(message):
            if message.type != "error":
                return
            refused = re.fullmatch(
                r"Failed to load resource: the server responded with a status of "
                r"(\d+) \(.*\)",
                message.text,
            )
            if refused:
                tab.refused.append(int(refused[1]))
            else:
                tab.errors.append(f"console error: {message.text}")

        tab.on("pageerror", lambda error: tab.errors.append(f"page error: {error}"))
        tab.on("console", console)
        tab.goto(server.url)
        # the host's script has set up the page
        expect(tab.locator("#stop_button")).to_be_visible()
        yield tab
        assert tab.errors == []
        assert tab.refused == tab.expect_refused


def fill_money(page, base_unit="1", goal="100", loss_limit="500"):
    page.fill("#base_unit", base_unit)
    page.fill("#goal", goal)
    page.fill("#loss_limit", loss_limit)


def type_in(page, field, value):
    page.fill(f"#{field}", value)
    page.press(f"#{field}", "Tab")  # leaving the field commits it: a change event


def choose(page, option, first, second):
    page.select_option("#option_menu_strategy", "Sorvane")
    page.select_option("#option_menu_sorvane", option)
    kind = "dozen" if option == "Sorvane Dozens" else "column"
    type_in(page, f"first_{kind}_bet_sorvane", str(first))
    type_in(page, f"second_{kind}_bet_sorvane", str(second))


def page_fields(page):
    return page.evaluate(
        "() => Object.fromEntries(new FormData(document.getElementById('strategy_form')))"
    )


def save(page):
    # A session that waits for the options takes them and may end before the line can be
    # read (its outcome clears the line): then the host's answer is what shows the save.
    session = page.get_attribute("#session_panel", "data-status")
    with page.expect_response(lambda answer: answer.url.endswith("/api/options")) as answer:
        page.click("#save_button")
    assert (answer.value.status, answer.value.json()["message"]) == (200, "Options saved.")
    if session not in ("waiting", "running"):
        expect(page.locator("#form_status")).to_have_text(
            "Options saved: Start plays them with the base unit, goal and loss limit above."
        )


def wait_until(page, status):
    expect(page.locator("#session_panel")).to_have_attribute(
        "data-status", status, timeout=LONG_TIMEOUT * 1000
    )
