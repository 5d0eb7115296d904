"""The whole path in a real browser: the patched page's form, the host's settings
file, a live session on the virtual table, and its outcome on the page.

`python -m host_sim serve --speed max` runs in a child process; headless
Chromium (Debian's /usr/bin/chromium, never a downloaded one) is driven by the
Python playwright package with a fresh profile for every test.
"""

import csv
import email
import email.policy
import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

expect = pytest.importorskip(
    "playwright.sync_api", reason="the playwright package is not installed"
).expect

from testkit.chromium import chromium_context
from host_sim import odds, story
from testkit.serve import FINAL, ServeProcess, session_log
from testkit.served_page import (
    choose,
    fill_money,
    page_fields,
    save,
    wait_until,
)
from testkit.sim import claim_holds
from testkit.support import LONG_TIMEOUT


def check_before_start(page, base_unit, goal, loss_limit, bankroll=1000, table_limit=500):
    """The panel before Start: the values a session would play with and their exact figures."""
    u, g, m = (float(x) for x in (base_unit, goal, loss_limit))
    figure = odds.expected_result(u, bankroll, g, m, table_limit=table_limit)
    expect(page.locator("#values_heading")).to_have_text(
        "Before Start: a session with these values"
    )
    shown = {
        key: page.text_content(f"#value_{key}")
        for key in ("base_unit", "goal", "loss_limit", "bankroll", "table_limit")
    }
    assert shown == {
        "base_unit": f"{u:g}",
        "goal": f"{g:g} (target {bankroll + g:g})",
        "loss_limit": f"{m:g} (floor {bankroll - m:g})",
        "bankroll": f"{bankroll:g}",
        "table_limit": f"{table_limit:g} per position",
    }
    expect(page.locator("#session_expected")).to_contain_text(
        f"Exact odds of reaching the goal: {figure.percentage:.2f} %. Expected final balance "
        f"{figure.final_balance:.2f} ({figure.net:+.2f}) after {figure.spins:.1f} spins on average, about "
        f"{odds.table_time(figure.table_seconds)} at the table."
    )


def check_outcome(page, server, session_id, kind, first, second):
    """The page's outcome, its reason, the status line, the spin log, the chart's stakes and
    the links against the table log, records.csv and the report."""
    wait_until(page, "finished")
    outcome = page.text_content("#outcome_text")
    found = re.fullmatch(
        r"(Won|Lost|Tied|Table Limit): final balance (\S+) \(([+-][\d.]+)\) after (\d+) "
        r"spins, (\d\d:\d\d:\d\d) of table time\.",
        outcome,
    )
    assert found, outcome
    result, balance, profit, spins, total_time = found.groups()
    record = list(csv.reader((server.folder / "records.csv").open()))[session_id]
    assert (record[7], record[6], record[8]) == (result, balance, total_time)
    assert float(profit) == pytest.approx(float(balance) - 1000)

    # The table put chips on the two chosen positions and nowhere else, at every spin of the page.
    rows = page.locator("#spin_log tr")
    assert rows.count() == int(spins)
    placed = [
        line
        for line in session_log(server, session_id)
        if "| on the table" in line and "on the table nothing" not in line
    ]
    assert len(placed) == int(spins)
    pattern = rf"\| on the table ([\d.]+) on {kind} {first}, \1 on {kind} {second} \|"
    assert all(re.search(pattern, line) for line in placed), placed[:3]

    # Why it stopped: the table log's words on the status line and under the outcome, with
    # nothing stale beside them, and figures that say what the outcome means.
    [reason] = [
        line.split(f"] outcome {result}: ", 1)[1]
        for line in session_log(server, session_id)
        if f"] outcome {result}: " in line
    ]
    expect(page.locator("#session_status")).to_have_text(
        f"Session {session_id} ended {result}: {reason}."
    )
    expect(page.locator("#outcome_reason")).to_have_text(f"Why: {reason}.")
    expect(page.locator("#form_status")).to_have_text("")
    expect(page.locator("#session_stake")).to_have_text("-")
    params = server.state()["session"]["params"]
    given = story.Values(
        params["base_unit"],
        params["bankroll"],
        params["goal"],
        params["max_loss"],
        params["table_limit"],
    )
    assert claim_holds(result, given, float(balance), reason), reason

    # The chart's stake bars: one per spin, at its spin, the stake the table log shows for it.
    logged = [
        (i + 1, 2 * float(re.search(r"\| on the table ([\d.]+) on ", line)[1]))
        for i, line in enumerate(placed)
    ]
    bars = page.eval_on_selector_all(
        "#session_chart rect.stake",
        "bars => bars.map(b => [Number(b.dataset.spin), Number(b.dataset.stake)])",
    )
    assert [tuple(b) for b in bars] == logged
    # Each bar stands above the spin it was placed for, in the order of the balance's points.
    xs = page.eval_on_selector_all(
        "#session_chart rect.stake",
        "bars => bars.map(b => Number(b.getAttribute('x')) + Number(b.getAttribute('width')) / 2)",
    )
    vertex_x = [
        float(v.split(",")[0]) for v in page.get_attribute("#chart_balance", "points").split()
    ]
    # after the set-up point and the first bet's
    assert xs == pytest.approx(vertex_x[2:], abs=0.01)
    assert page.text_content("#spin_log tr:first-child td:last-child") == f"{float(balance):.2f}"
    assert page.text_content("#session_balance") == balance

    # The links: the report, the records and the chart that the page names.
    links = {
        key: page.get_attribute(f"#link_{key}", "href") for key in ("report", "records", "chart")
    }
    report = page.request.get(server.url.rstrip("/") + links["report"])
    msg = email.message_from_bytes(report.body(), policy=email.policy.default)
    assert msg["Subject"] == f"Sorvane session report: {result}"
    assert re.search(rf"Final balance: +{re.escape(balance)}\n", msg.get_content())
    assert re.search(rf"Duration: +{total_time}\n", msg.get_content())
    records = page.request.get(server.url.rstrip("/") + links["records"]).text()
    assert records.splitlines()[session_id] == ",".join(record)
    chart = page.request.get(server.url.rstrip("/") + links["chart"])
    assert chart.headers["content-type"] == "image/svg+xml" and b'id="balance"' in chart.body()
    # The page's own chart: one point per bet and one at the end, after the first update.
    vertices = page.get_attribute("#chart_balance", "points").split()
    assert len(vertices) == int(spins) + 2


@pytest.mark.parametrize(
    "option, kind, first, second",
    [
        ("Sorvane Columns", "column", 2, 3),
        ("Sorvane Dozens", "dozen", 1, 3),
    ],
)
def test_save_then_start_plays_the_saved_options(page, server, option, kind, first, second):
    fill_money(page)
    choose(page, option, first, second)
    save(page)
    saved = json.loads(server.settings.read_text())
    assert saved == page_fields(page)
    assert saved == {
        "base_unit": "1",
        "goal": "100",
        "loss_limit": "500",
        "option_menu_strategy": "Sorvane",
        "brindle_center": "",
        "option_menu_sorvane": option,
        "first_dozen_bet_sorvane": str(first) if kind == "dozen" else "",
        "second_dozen_bet_sorvane": str(second) if kind == "dozen" else "",
        "first_column_bet_sorvane": str(first) if kind == "column" else "",
        "second_column_bet_sorvane": str(second) if kind == "column" else "",
    }
    expect(page.locator("#saved_form_data")).to_contain_text(f'"option_menu_sorvane": "{option}"')
    check_before_start(page, "1", "100", "500")

    page.click("#start_button")
    check_outcome(page, server, 1, kind, first, second)
    expect(page.locator("#session_values_heading")).to_have_text("Session 1 played with")
    # What Start does now: the session emptied the settings file, so a new one would wait.
    expect(page.locator("#start_hint")).to_have_text(
        "Session 1 took the saved options and emptied the settings file. Start plays a session "
        "with these values and waits for the options until you press Save."
    )
    assert server.settings.read_text() == ""  # the session took the options and emptied the file
    expect(page.locator("#saved_form_data")).to_have_text("(empty: no options waiting)")
    expect(page.locator("#session_options")).to_have_text(
        f"Options read from the settings file: {option}, {first} and {second}."
    )
    assert "waiting" not in [e.get("status") for e in server.events()]


def test_start_first_waits_for_the_options_and_goes_on_after_save(page, server):
    fill_money(page, base_unit="0.5", goal="30", loss_limit="200")
    check_before_start(page, "0.5", "30", "200")
    page.click("#start_button")  # nothing chosen, nothing saved
    expect(page.locator("#form_status")).to_have_text(
        "Session 1 started: it waits for the options until you press Save."
    )
    expect(page.locator("#session_values_heading")).to_have_text("Session 1 plays with")
    wait_until(page, "waiting")
    expect(page.locator("#session_status")).to_have_text(
        "Waiting for the options: choose them and press Save."
    )
    page.wait_for_timeout(300)
    assert server.state()["session"]["status"] == "waiting" and server.settings.read_text() == ""
    assert page.locator("#spin_log tr").count() == 0

    choose(page, "Sorvane Dozens", 2, 3)
    save(page)
    check_outcome(page, server, 1, "dozen", 2, 3)
    # Options that arrive while the session waits stay in the file.
    assert json.loads(server.settings.read_text()) == page_fields(page)


def test_what_the_page_cannot_do(page, server):
    page.expect_refused = [409, 400, 400, 400, 400]  # the refusals below, in order
    fill_money(page)
    page.click("#start_button")
    wait_until(page, "waiting")

    # A second Start while the session runs.
    page.click("#start_button")
    expect(page.locator("#form_status")).to_have_text(
        "session 1 is running: stop it or wait for its outcome before starting another"
    )
    expect(page.locator("#form_status")).to_have_class("refused")

    # Equal columns: the form's own check keeps Save from posting anything.
    choose(page, "Sorvane Columns", 1, 1)
    page.click("#save_button")
    assert (
        page.evaluate("document.getElementById('second_column_bet_sorvane').validationMessage")
        == "The second choice must be different from the first one!"
    )
    assert server.settings.read_text() == ""

    # Another strategy's options are refused by the host.
    page.select_option("#option_menu_strategy", "Orrin")
    page.select_option("#option_menu_orrin", "Orrin Red")
    page.click("#save_button")
    expect(page.locator("#form_status")).to_have_text(
        "this host plays Sorvane sessions: choose the Sorvane strategy before saving"
    )
    assert server.settings.read_text() == ""

    # Forms posted by a script: unknown keys, values that are no text, too many bytes.
    posted = page.evaluate("""async () => {
        const post = async (body) => {
            const token = document.querySelector('meta[name="host-token"]').content;
            const r = await fetch('/api/options', {method: 'POST', body: JSON.stringify(body),
                                                   headers: {'Content-Type': 'application/json',
                                                             'X-Host-Token': token}});
            return [r.status, (await r.json()).error];
        };
        const form = Object.fromEntries(new FormData(document.getElementById('strategy_form')));
        form.option_menu_strategy = 'Sorvane';
        return [await post({...form, extra: 'x'}), await post({...form, goal: 100}),
                await post({...form, brindle_center: 'x'.repeat(5000)})];
    }""")
    assert posted == [
        [400, "unknown field(s): 'extra'"],
        [400, "field(s) not sent as text: 'goal'"],
        [400, "the request is larger than 4096 bytes"],
    ]
    assert server.settings.read_text() == ""
    assert server.state()["session"]["status"] == "waiting"

    # Stop: the session ends with a message and nothing saved. The host's answer to Stop is
    # held back until the page shows the stopped session, the order a busy machine can give.
    held = []
    page.route("**/api/stop", lambda route: held.append((route, route.fetch())))
    page.click("#stop_button")
    wait_until(page, "stopped")
    [(route, answer)] = held
    with page.expect_request_finished(lambda request: request.url.endswith("/api/stop")):
        route.fulfill(response=answer)
    assert answer.json()["message"] == "Stopping session 1 at its next table operation."
    # Time for the page's handler of the answer to run: were it later still, the check below
    # would miss a stale line, never fail a right page.
    page.evaluate("() => new Promise((resolve) => setTimeout(resolve, 100))")
    expect(page.locator("#session_status")).to_have_text(
        "Stopped: stopped from the page. Nothing was saved."
    )
    expect(page.locator("#stop_button")).to_be_disabled()
    # Nothing stale beside the stopped session: no refusal, no stake on the table.
    expect(page.locator("#form_status")).to_have_text("")
    expect(page.locator("#session_stake")).to_have_text("-")
    expect(page.locator("#outcome_reason")).to_contain_text("Why: stopped from the page.")
    assert not (server.folder / "records.csv").exists() and not (server.folder / "outbox").exists()
    assert server.state()["session"]["status"] in FINAL


def test_stop_in_the_middle_of_a_session_leaves_no_stake_and_no_stale_status(tmp_path, module_dir):
    slow = ServeProcess(tmp_path / "slow", "--speed", "100", module_dir=module_dir)
    try:
        with chromium_context(viewport={"width": 900, "height": 1200}) as context:
            page = context.pages[0] if context.pages else context.new_page()
            page.goto(slow.url)
            expect(page.locator("#stop_button")).to_be_visible()
            fill_money(page)
            choose(page, "Sorvane Dozens", 1, 3)
            save(page)
            page.click("#start_button")
            expect(page.locator("#form_status")).to_have_text(
                "Session 1 started with the saved options."
            )
            # Two spins settled and a third stake on the table: then Stop.
            # (a locator, not a script string: the page's policy allows no eval)
            expect(page.locator("#spin_log tr").nth(1)).to_be_attached(timeout=LONG_TIMEOUT * 1000)
            expect(page.locator("#session_stake")).not_to_have_text(
                "-", timeout=LONG_TIMEOUT * 1000
            )
            page.click("#stop_button")
            wait_until(page, "stopped")
            expect(page.locator("#session_stake")).to_have_text("-")
            expect(page.locator("#form_status")).to_have_text("")
            expect(page.locator("#session_status")).to_have_text(
                "Stopped: stopped from the page. Nothing was saved."
            )
            rows = page.locator("#spin_log tr").count()
            expect(page.locator("#outcome_text")).to_have_text(
                f"Stopped after {rows} spins, balance {page.text_content('#session_balance')}."
            )
            assert page.locator("#session_chart rect.stake").count() == rows
    finally:
        slow.close()


# ---- a page of another site --------------------------------------------------------------
# Served from 127.0.0.1 on another port, so another origin of the same machine: it can send
# requests to the host's server (a no-cors fetch, a beacon, a form) but read no answer.
FOREIGN_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>elsewhere</title></head><body>
<script>
const target = TARGET;
let sinks = 0;
function post(path, enctype, fields) {
    // Each form into a frame of its own: a second submission into one frame cancels the
    // first while it is still on its way.
    const sink = document.createElement('iframe');
    sink.name = 'sink' + ++sinks;
    document.body.appendChild(sink);
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = target + path;
    form.enctype = enctype;
    form.target = sink.name;
    for (const [name, value] of Object.entries(fields)) {
        const input = document.createElement('input');
        input.name = name;
        input.value = value;
        form.appendChild(input);
    }
    document.body.appendChild(form);
    form.submit();
}
async function read(path) {   // what a script here could learn from the host
    try {
        return await (await fetch(target + path)).text();
    } catch (error) {
        return null;
    }
}
</script></body></html>"""
MONEY_JSON = '{"base_unit": "1", "goal": "100", "loss_limit": "500"}'
OPTIONS_JSON = json.dumps(
    {
        "option_menu_strategy": "Sorvane",
        "option_menu_sorvane": "Sorvane Dozens",
        "first_dozen_bet_sorvane": "1",
        "second_dozen_bet_sorvane": "2",
    }
)


def json_form(text):
    """The fields of a text/plain form whose body is the JSON object `text` with one more key:
    such a form sends name=value, here '{..., "x": "' + '=' + '"}'."""
    return json.dumps({text[:-1] + ', "x": "': '"}'})


# What the page of another site tries: (endpoint, script).
STARTS = [
    (
        "/api/start",
        (
            f"fetch(target + '/api/start', {{method: 'POST', mode: 'no-cors', "
            f"headers: {{'Content-Type': 'text/plain'}}, body: {MONEY_JSON!r}}})"
        ),
    ),
    ("/api/start", f"navigator.sendBeacon(target + '/api/start', {MONEY_JSON!r})"),
    ("/api/start", f"post('/api/start', 'text/plain', {json_form(MONEY_JSON)})"),
    (
        "/api/options",
        f"fetch(target + '/api/options', {{method: 'POST', mode: 'no-cors', body: {OPTIONS_JSON!r}}})",
    ),
    ("/api/options", f"post('/api/options', 'text/plain', {json_form(OPTIONS_JSON)})"),
]
STOPS = [
    ("/api/stop", "post('/api/stop', 'application/x-www-form-urlencoded', {stop: '1'})"),
    ("/api/stop", "fetch(target + '/api/stop', {method: 'POST', mode: 'no-cors', body: '{}'})"),
    ("/api/stop", "navigator.sendBeacon(target + '/api/stop', '{}')"),
]


@pytest.fixture
def elsewhere(server):
    """The address of a page of another origin that knows the host's address."""
    page = FOREIGN_PAGE.replace("TARGET", json.dumps(server.url.rstrip("/"))).encode()

    class Foreign(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, format, *args):
            pass

    foreign = ThreadingHTTPServer(("127.0.0.1", 0), Foreign)
    thread = threading.Thread(target=foreign.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{foreign.server_address[1]}/"
    foreign.shutdown()
    foreign.server_close()


def attack(tab, server, attempts):
    """Runs the attempts in the foreign tab; returns once the host has refused each one."""
    refused = len([line for line in server.lines if line.startswith("serve: refused POST")])
    for _, script in attempts:
        tab.evaluate(f"() => {{ {script}; }}")
    server.wait_for_line(
        lambda line: (
            len([x for x in server.lines if x.startswith("serve: refused POST")])
            >= refused + len(attempts)
        )
    )
    lines = [x for x in server.lines if x.startswith("serve: refused POST")][refused:]
    assert sorted(line.split()[3].rstrip(":") for line in lines) == sorted(
        path for path, _ in attempts
    )
    assert all(" 403 requests from http://127.0.0.1:" in line for line in lines), lines


def test_a_page_of_another_site_can_neither_start_stop_nor_save(page, server, elsewhere):
    foreign = page.context.new_page()
    foreign.goto(elsewhere)
    # It cannot read the host's page (and so its token) nor the host's state.
    assert foreign.evaluate("() => read('/')") is None
    assert foreign.evaluate("() => read('/api/state?wait=0')") is None

    attack(foreign, server, STARTS)
    assert server.state()["session"] is None and server.settings.read_text() == ""

    # The real page starts a session, which waits for the options; the other site cannot stop it.
    fill_money(page)
    page.click("#start_button")
    wait_until(page, "waiting")
    attack(foreign, server, STOPS + STARTS[3:])
    state = server.state()
    assert (state["session"]["id"], state["session"]["status"]) == (1, "waiting")
    assert server.settings.read_text() == ""

    # The real page goes on as before.
    choose(page, "Sorvane Dozens", 1, 3)
    save(page)
    check_outcome(page, server, 1, "dozen", 1, 3)
    foreign.close()
