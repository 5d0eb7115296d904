"""The page's states in a real browser: what it shows before Start under both rule sets,
where no bet can be placed, after Save and Start, after an outcome, when the host has
gone, and at the width of a phone.

The server and the page are the browser tests' fixtures (`python -m host_sim serve
--speed max` in a child process, Debian's headless Chromium).
"""

import json
import re
import xml.etree.ElementTree as ET

import pytest

expect = pytest.importorskip(
    "playwright.sync_api", reason="the playwright package is not installed"
).expect

from host_sim import odds
from testkit.chromium import chromium_context
from testkit.serve import ServeProcess
from testkit.served_page import choose, fill_money, save, served_page, wait_until

UNITS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 25]  # what the simulated host offers
SVG = {"svg": "http://www.w3.org/2000/svg"}


def candidate_rows(page):
    return page.eval_on_selector_all(
        "#candidates_rows tr",
        "rows => rows.map(r => [Number(r.dataset.baseUnit), Number(r.dataset.live),"
        " Number(r.dataset.simulator), [...r.cells].map(c => c.textContent),"
        " [...r.cells].map(c => c.className)])",
    )


def test_the_preview_shows_both_rule_sets_for_every_base_unit_and_the_live_best(page):
    """The demo's values: the live best is 0.5 at 68.62 %, the simulator's 2 at 76.46 %, which
    a live session at the table limit 500 plays with 46.40 %; each figure the exact chain's."""
    fill_money(page, "1", "100", "500")
    expect(page.locator("#candidates_rows tr")).to_have_count(len(UNITS))
    rows = candidate_rows(page)
    assert [r[0] for r in rows] == UNITS
    for unit, live, simulator, cells, classes in rows:
        chain_live = odds.session_chain(unit, 1000, 100, 500, table_limit=500)
        chain_sim = odds.session_chain(unit, 1000, 100, 500)
        assert live == pytest.approx(100 * chain_live[0], abs=1e-7)
        assert simulator == pytest.approx(100 * chain_sim[0], abs=1e-7)
        assert cells == [
            f"{unit:g}",
            f"{100 * chain_live[0]:.2f} %",
            f"{chain_live[1] - 1000:+.2f}",
            f"{100 * chain_sim[0]:.2f} %",
            f"{chain_sim[1] - 1000:+.2f}",
        ]
        # The best under each rule set is marked, and only that one.
        assert (classes[1] == "best", classes[3] == "best") == (unit == 0.5, unit == 2)
    expect(page.locator("#live_best")).to_have_text(
        "Best exact odds in a live session, table limit 500, what Start plays: base unit 0.5 "
        "(68.62 %). Under the simulator's rules, which the module's search estimates, base unit "
        "2 (76.46 %), which has 46.40 % in a live session."
    )
    # The values in the fields under both rule sets, each labelled.
    expect(page.locator("#live_label")).to_have_text("In a live session, table limit 500")
    expect(page.locator("#simulator_label")).to_have_text("Under the simulator's rules")
    for field, rules in (("session_expected", 500), ("simulator_expected", None)):
        figure = odds.expected_result(1, 1000, 100, 500, table_limit=rules)
        expect(page.locator(f"#{field}")).to_contain_text(
            f"Exact odds of reaching the goal: {figure.percentage:.2f} %. "
        )
    # The chart of both rule sets, the one the search writes, with the same figures.
    chart = ET.fromstring(page.inner_html("#candidates_chart"))
    data = json.loads(chart.find("svg:metadata", SVG).text)
    assert [r["live"]["percentage"] for r in data["rows"]] == [r[1] for r in rows]
    assert len(chart.findall("svg:g/svg:circle[@class='live']", SVG)) == 2 * len(UNITS)

    # Another goal and loss limit: other figures for every base unit.
    fill_money(page, "2", "30", "200")
    expect(page.locator("#candidates_rows tr:nth-child(5) td:nth-child(2)")).to_have_text(
        f"{odds.expected_result(2, 1000, 30, 200, table_limit=500).percentage:.2f} %"
    )


@pytest.mark.parametrize(
    "base_unit, goal, loss_limit, reason",
    [
        (
            "1",
            "100",
            "2",
            (
                "No bet can be placed: the loss limit 2 is below 3, three times the first stake on "
                "one position, which must stay above the floor 998."
            ),
        ),
        (
            "600",
            "600",
            "1000",
            "No bet can be placed: the base unit 600 is above the table limit 500 of one position.",
        ),
    ],
)
def test_where_no_bet_can_be_placed_the_page_says_why(
    page, server, base_unit, goal, loss_limit, reason
):
    fill_money(page, base_unit, goal, loss_limit)
    expect(page.locator("#session_expected")).to_have_text(reason)
    expect(page.locator("#session_expected")).to_have_class(re.compile(r"\brefused\b"))
    expect(page.locator("#start_hint")).to_have_text(
        "Start would play a session that ends before its first bet."
    )
    choose(page, "Sorvane Dozens", 1, 3)
    page.click("#save_button")
    expect(page.locator("#form_status")).to_have_text(
        "Options saved, but a session with these values ends before its first bet."
    )
    # And so it does: no spin, the outcome at once.
    page.click("#start_button")
    wait_until(page, "finished")
    assert page.locator("#spin_log tr").count() == 0
    expect(page.locator("#outcome_text")).to_contain_text(" after 0 spins, ")


def test_save_and_start_each_say_one_thing_that_agrees_with_the_preview(page, server):
    # The preview and Start refused, then the preview once more as the new base unit is typed
    # beside the old goal.
    page.expect_refused = [400, 400, 400]
    # A goal the host refuses: the preview, Save's line and Start's refusal say the same.
    fill_money(page, "1", "20000", "500")
    refusal = (
        "the goal must be at most 10000 base units (10000): each won cycle gains one base unit"
    )
    expect(page.locator("#session_expected")).to_have_text(f"Start would be refused: {refusal}")
    choose(page, "Sorvane Dozens", 1, 3)
    page.click("#save_button")
    expect(page.locator("#form_status")).to_have_text(
        f"Options saved, but Start would be refused: {refusal}."
    )
    page.click("#start_button")
    expect(page.locator("#form_status")).to_have_text(refusal)
    assert server.state()["session"] is None

    # Values it takes: the page says that Start plays them with the saved options (and
    # test_stop_in_the_middle_... that Start's line then says so).
    fill_money(page, "1", "20", "500")
    expect(page.locator("#start_hint")).to_have_text(
        "Start plays a session with these values and the saved options, Sorvane Dozens 1 and 3."
    )
    expect(page.locator("#session_expected")).not_to_have_class(re.compile(r"\brefused\b"))


def test_the_preview_stands_apart_from_the_finished_sessions_panel(page, server):
    fill_money(page, "1", "100", "500")
    choose(page, "Sorvane Dozens", 1, 3)
    save(page)
    page.click("#start_button")
    wait_until(page, "finished")
    # New values: previewed in their own panel; the session's panel keeps what it played.
    fill_money(page, "2", "30", "200")
    expect(page.locator("#value_base_unit")).to_have_text("2")
    figure = odds.expected_result(2, 1000, 30, 200, table_limit=500)
    expect(page.locator("#session_expected")).to_contain_text(f"{figure.percentage:.2f} %")
    expect(page.locator("#session_values_heading")).to_have_text("Session 1 played with")
    expect(page.locator("#session_value_base_unit")).to_have_text("1")
    played = odds.expected_result(1, 1000, 100, 500, table_limit=500)
    expect(page.locator("#session_value_expected")).to_contain_text(f"{played.percentage:.2f} %")
    assert page.evaluate(
        "!document.getElementById('session_panel').contains(document.getElementById('preview_panel'))"
        " && !document.getElementById('preview_panel').contains(document.getElementById('session_panel'))"
    )
    # After the outcome Start waits for the options again, and the page says so; a Save
    # changes that.
    expect(page.locator("#start_hint")).to_contain_text(
        "Start plays a session with these values and waits for the options until you press Save."
    )
    save(page)
    expect(page.locator("#start_hint")).to_have_text(
        "Start plays a session with these values and the saved options, Sorvane Dozens 1 and 3."
    )

    # The chart: a spin axis of round numbers up to the spins played, and the table limit's
    # mark above every stake bar of the strip.
    spins = page.locator("#spin_log tr").count()
    ticks = page.eval_on_selector_all(
        "#chart_spin_axis text", "labels => labels.map(l => l.textContent)"
    )
    assert ticks[-1] == "spins settled" and ticks[0] == "0"
    numbers = [int(t) for t in ticks[:-1]]
    step = numbers[1] - numbers[0]
    assert numbers == list(range(0, numbers[-1] + 1, step)) and numbers[-1] <= spins < 10 * step
    mark = page.locator("#chart_table_limit")
    assert mark.get_attribute("data-stake") == "1000"
    mark_y = float(mark.get_attribute("y1"))
    tops = page.eval_on_selector_all(
        "#session_chart rect.stake", "bars => bars.map(b => Number(b.getAttribute('y')))"
    )
    assert len(tops) == spins and all(y >= mark_y for y in tops)
    expect(page.locator("#session_chart")).to_contain_text(
        "table limit 500 per position (1000 on both)"
    )


def test_one_spin_is_one_spin(page, server):
    """Base unit 100 with the goal 100: the first spin wins the goal, or its loss leaves 800,
    which covers no stake of 300 three times above the floor 500. One spin either way."""
    fill_money(page, "100", "100", "500")
    expect(page.locator("#session_expected")).to_contain_text(" after 1.0 spin on average, ")
    choose(page, "Sorvane Dozens", 1, 3)
    save(page)
    page.click("#start_button")
    wait_until(page, "finished")
    expect(page.locator("#outcome_text")).to_contain_text(" after 1 spin, ")


def test_the_page_says_when_the_host_is_not_answering(tmp_path, module_dir):
    served = ServeProcess(tmp_path / "out", "--speed", "max", module_dir=module_dir)
    try:
        with chromium_context(viewport={"width": 900, "height": 1200}) as context:
            tab = context.pages[0] if context.pages else context.new_page()
            tab.goto(served.url)
            fill_money(tab, "1", "100", "500")
            expect(tab.locator("#candidates_rows tr")).to_have_count(len(UNITS))
            served.close()  # the host has gone
            message = (
                "The host is not answering: it may have been stopped. Start it again, then "
                "reload this page."
            )
            expect(tab.locator("#form_status")).to_have_text(message)  # the page's poll
            tab.fill("#goal", "90")
            expect(tab.locator("#session_expected")).to_have_text(
                "The host is not answering, so the figures for these values are not known."
            )
            # The poll says it once; then Start says it of its own request.
            tab.evaluate("document.getElementById('form_status').textContent = ''")
            # Time for a retry of the poll (every 2 s), which leaves the line alone: were the
            # machine slower, the check below would miss a page that said it again, never fail
            # a right page.
            tab.wait_for_timeout(2500)
            expect(tab.locator("#form_status")).to_have_text("")
            tab.click("#start_button")
            expect(tab.locator("#form_status")).to_have_text(message)
            assert "Failed to fetch" not in tab.inner_text("body")
    finally:
        served.close()


def test_the_spin_table_is_readable_at_420_px(server):
    with served_page(server, width=420) as tab:
        fill_money(tab, "1", "100", "500")
        choose(tab, "Sorvane Dozens", 1, 3)
        save(tab)
        tab.click("#start_button")
        wait_until(tab, "finished")
        fits = tab.evaluate("""() => {
            const log = document.querySelector('.spin-log');
            const width = document.documentElement.clientWidth;
            const cells = [...document.querySelectorAll('#spin_log tr:first-child td, .spin-log th')];
            return {
                page: document.documentElement.scrollWidth <= width,
                log: log.scrollWidth <= log.clientWidth,
                cells: cells.every((c) => c.getBoundingClientRect().right <= width
                                          && c.getBoundingClientRect().left >= 0),
                count: cells.length,
            };
        }""")
        assert fits == {"page": True, "log": True, "cells": True, "count": 12}
