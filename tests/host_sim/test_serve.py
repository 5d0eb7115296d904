"""python -m host_sim serve, spoken to over HTTP as the page speaks to it.

Every server runs in its own process on 127.0.0.1 with a port the system
picks and an output folder of its own, as a person would start it.
"""

import csv
import json
import os
import re
import select
import socket
import struct
import sys
import threading
import time
from pathlib import Path

import pytest

from testkit import processes
from testkit.paths import ROOT
from testkit.serve import FINAL, MONEY, OPTIONS, ServeProcess, session_log
from testkit.support import LONG_TIMEOUT


@pytest.fixture
def serve(tmp_path, module_dir):
    """Starts servers with the given arguments; each is shut down after the test."""
    started = []

    def start(*args):
        server = ServeProcess(tmp_path / f"out{len(started)}", *args, module_dir=module_dir)
        started.append(server)
        return server

    yield start
    for server in started:
        server.close()


@pytest.fixture(scope="module")
def shared(tmp_path_factory, module_dir):
    """One server for the refusals, whose books never change."""
    server = ServeProcess(tmp_path_factory.mktemp("serve"), "--speed", "max", module_dir=module_dir)
    yield server
    server.close()


# ---- the page and the files ------------------------------------------------------------------
def test_the_server_serves_the_patched_page_and_says_where_things_are(shared):
    status, page, headers = shared.request("GET", "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    page = page.decode()
    assert page.count('<option value="Sorvane">Sorvane</option>') == 1
    assert 'id="sorvane_container"' in page and 'id="session_panel"' in page
    status, script, _ = shared.request("GET", "/scripts.js")
    assert status == 200 and b"function toggleSorvaneOptions()" in script
    assert shared.lines[:3] == [
        f"serve: patched a copy of {ROOT / 'host_sim' / 'frontend'} in {shared.folder / 'frontend'}",
        f"serve: settings file {shared.settings} (APPDATA={shared.out / 'appdata'})",
        "serve: table: bankroll 1000, table limit 500, seed 2025, speed max",
    ]
    assert shared.settings.read_text() == ""
    state = shared.state()
    assert state["session"] is None and state["settings"] == {
        "path": str(shared.settings),
        "content": "",
    }


@pytest.mark.parametrize(
    "path",
    [
        "/out/../appdata/Kelvora_Roulette/form_data.txt",
        "/out/%2e%2e/%2e%2e/pytest.ini",
        "/../serve.py",
        "/out/frontend/Add_strategy_Sorvane.cpython-312-x86_64-linux-gnu.so",
        "/out/nothing.csv",
        "/nowhere.html",
    ],
)
def test_only_the_page_and_the_session_files_are_served(shared, path):
    status, body, _ = shared.request("GET", path)
    assert status == 404 and "no such file" in json.loads(body)["error"]


# ---- what the server refuses ----------------------------------------------------------------
BIG = dict(OPTIONS, brindle_center="7" * 5000)


@pytest.mark.parametrize(
    "body, content_type, message",
    [
        (dict(OPTIONS, bogus="1"), "application/json", "unknown field(s): 'bogus'"),
        (
            dict(OPTIONS, first_column_bet_sorvane=2),
            "application/json",
            "not sent as text: 'first_column_bet_sorvane'",
        ),
        (dict(OPTIONS, goal=None), "application/json", "not sent as text: 'goal'"),
        (dict(OPTIONS, goal=["100"]), "application/json", "not sent as text: 'goal'"),
        (BIG, "application/json", "larger than 4096 bytes"),
        ([OPTIONS], "application/json", "one JSON object of fields"),
        (b"{'option_menu_strategy': 'Sorvane'}", "application/json", "not a JSON document"),
        (b"\xff\xfe", "application/json", "not a JSON document"),
        (OPTIONS, "application/x-www-form-urlencoded", "posted as application/json"),
        (
            dict(OPTIONS, option_menu_strategy="Orrin"),
            "application/json",
            "choose the Sorvane strategy",
        ),
    ],
    ids=[
        "unknown key",
        "number",
        "null",
        "list value",
        "too large",
        "not an object",
        "not JSON",
        "not UTF-8",
        "form encoding",
        "another strategy",
    ],
)
def test_a_posted_form_that_is_refused_leaves_the_settings_file_as_it_was(
    shared, body, content_type, message
):
    status, answer = shared.json("POST", "/api/options", OPTIONS)
    assert status == 200 and json.loads(shared.settings.read_text()) == OPTIONS
    before = shared.settings.read_bytes()
    raw = body if isinstance(body, bytes) else json.dumps(body).encode()
    status, answer = shared.json("POST", "/api/options", raw=raw, content_type=content_type)
    assert (status, message in answer["error"]) == (400, True), answer
    assert shared.settings.read_bytes() == before


@pytest.mark.parametrize(
    "request_, message",
    [
        (dict(MONEY, base_unit="0"), "the base unit must be greater than 0"),
        (dict(MONEY, base_unit="0.15"), "multiple of 0.10"),
        (dict(MONEY, base_unit="one"), "the base unit is not a number: 'one'"),
        (dict(MONEY, goal="nan"), "the goal is not a finite number"),
        (dict(MONEY, goal="-5"), "the goal must be greater than 0"),
        (dict(MONEY, loss_limit="1001"), "at most the bankroll 1000"),
        (dict(MONEY, loss_limit=500), "the loss limit must be sent as text"),
        (dict(MONEY, number="0"), "names base_unit, goal and loss_limit, nothing else"),
        ({"base_unit": "1"}, "names base_unit, goal and loss_limit, nothing else"),
    ],
)
def test_a_start_with_bad_money_values_is_refused(shared, request_, message):
    status, answer = shared.json("POST", "/api/start", request_)
    assert (status, message in answer["error"]) == (400, True), answer
    assert shared.state()["session"] is None


def test_a_port_in_use_ends_the_command_with_a_message(shared, tmp_path, module_dir):
    port = shared.url.rsplit(":", 1)[1].rstrip("/")
    env = dict(os.environ, SORVANE_MODULE_DIR=str(module_dir))
    done = processes.run(
        [sys.executable, "-m", "host_sim", "--out", str(tmp_path), "serve", "--port", port],
        cwd=ROOT,
        env=env,
    )
    assert done.returncode == 1 and "Traceback" not in done.stderr
    assert f"python -m host_sim: error: cannot listen on 127.0.0.1:{port}: " in done.stderr


def test_stop_without_a_session_is_refused(shared):
    assert shared.json("POST", "/api/stop", {}) == (409, {"error": "no session is running"})


# ---- what another site can try -------------------------------------------------------------
# What a browser sends for a page of another site (its Origin) or for a page of a foreign name
# made to point at 127.0.0.1 (its Host). "own" stands for the server's own address, "token"
# for its token; the browser's own cases are in test_serve_browser.py.
FOREIGN = "http://127.0.0.1:9"
TEXT = "text/plain;charset=UTF-8"
START = json.dumps(MONEY).encode()
ATTACKS = {
    # name: (method, path, headers, body, status, message)
    "no-cors fetch start": (
        "POST",
        "/api/start",
        {"Origin": FOREIGN, "Content-Type": TEXT},
        START,
        403,
        "requests from http://127.0.0.1:9 are not accepted",
    ),
    "sendBeacon start": (
        "POST",
        "/api/start",
        {"Origin": "http://evil.example", "Content-Type": TEXT},
        START,
        403,
        "requests from http://evil.example are not accepted",
    ),
    "form stop": (
        "POST",
        "/api/stop",
        {"Origin": FOREIGN, "Content-Type": "application/x-www-form-urlencoded"},
        b"x=1",
        403,
        "not accepted",
    ),
    "text/plain form save": (
        "POST",
        "/api/options",
        {"Origin": FOREIGN, "Content-Type": "text/plain"},
        json.dumps(OPTIONS).encode(),
        403,
        "not accepted",
    ),
    "null origin start": (
        "POST",
        "/api/start",
        {"Origin": "null"},
        START,
        403,
        "requests from null",
    ),
    "own origin, no token": (
        "POST",
        "/api/start",
        {"Origin": "own"},
        START,
        403,
        "no valid X-Host-Token",
    ),
    "own origin, wrong token": (
        "POST",
        "/api/start",
        {"Origin": "own", "X-Host-Token": "guess"},
        START,
        403,
        "no valid X-Host-Token",
    ),
    "token, text/plain": (
        "POST",
        "/api/start",
        {"X-Host-Token": "token", "Content-Type": TEXT},
        START,
        400,
        "must be posted as application/json",
    ),
    "token, foreign origin": (
        "POST",
        "/api/start",
        {"X-Host-Token": "token", "Origin": FOREIGN},
        START,
        403,
        "not accepted",
    ),
    "preflight": (
        "OPTIONS",
        "/api/options",
        {
            "Origin": FOREIGN,
            "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type",
        },
        None,
        405,
        "OPTIONS is not supported",
    ),
    "wait=nan": (
        "GET",
        "/api/state?wait=nan",
        {},
        None,
        400,
        "wait must be a number from 0 to 5: 'nan'",
    ),
    "wait=inf": ("GET", "/api/state?wait=inf", {}, None, 400, "wait must be a number from 0 to 5"),
    "wait=-1": ("GET", "/api/state?wait=-1", {}, None, 400, "wait must be a number from 0 to 5"),
    "wait=3600": (
        "GET",
        "/api/state?wait=3600",
        {},
        None,
        400,
        "wait must be a number from 0 to 5",
    ),
    "wait twice": ("GET", "/api/state?wait=1&wait=nan", {}, None, 400, "wait is given 2 times"),
    "after=1e400": ("GET", "/api/state?after=1e400", {}, None, 400, "after must be a whole number"),
    "after=1.5": ("GET", "/api/state?after=1.5", {}, None, 400, "after must be a whole number"),
    "after=x": ("GET", "/api/state?after=x", {}, None, 400, "after is not a number: 'x'"),
    "session=inf": (
        "GET",
        "/api/state?session=inf",
        {},
        None,
        400,
        "session must be a whole number",
    ),
    "session=-1": ("GET", "/api/state?session=-1", {}, None, 400, "session must be a whole number"),
    "long path": (
        "GET",
        "/" + "a" * 5000,
        {},
        None,
        414,
        "the path is longer than 1024 characters",
    ),
    "long state query": ("GET", "/api/state?wait=" + "9" * 5000, {}, None, 414, "longer than 1024"),
    "long name": ("GET", "/out/" + "a" * 600 + ".csv", {}, None, 404, "no such file"),
    "NUL in a name": ("GET", "/out/records%00.csv", {}, None, 404, "no such file"),
}


def send(server, method, path, headers, body):
    own = {"own": "http://" + server.address, "token": server.token}
    headers = {key: own.get(value, value) for key, value in headers.items()}
    return server.request(
        method, path, raw=body, token=False, headers={"Content-Type": "application/json", **headers}
    )


@pytest.mark.parametrize("name", ATTACKS)
def test_another_site_can_neither_start_stop_nor_save_nor_tie_up_the_server(shared, name):
    method, path, headers, body, status, message = ATTACKS[name]
    before = shared.settings.read_bytes()
    seen = len(shared.lines)
    got, answer, answer_headers = send(shared, method, path, headers, body)
    assert (got, message in json.loads(answer)["error"]) == (status, True), answer
    assert not any(key.lower().startswith("access-control-") for key in answer_headers)
    assert shared.state()["session"] is None and shared.settings.read_bytes() == before
    # One line on the terminal for the refusal, with its status and message (the lines of
    # other tests' requests to this server may still be arriving: it is looked for among them).
    shared.wait_for_line(
        lambda line: (
            line in shared.lines[seen:]
            and message in line
            and line.startswith(f"serve: refused {method} {path[:80]}: {status} ")
        )
    )


@pytest.mark.parametrize(
    "raw, status, line",
    [
        (
            b"GET / HTTP/1.0\r\n\r\n",
            403,
            "serve: refused GET /: 403 this server answers only for ",
        ),  # no Host
        (
            b"PUT /api/start HTTP/1.1\r\nHost: {own}\r\n\r\n",
            501,
            "code 501, message Unsupported method ('PUT')",
        ),
        (
            b"GET / / HTTP/1.1\r\n\r\n",
            400,
            "code 400, message Bad request syntax ('GET / / HTTP/1.1')",
        ),
        (b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\nHost: {own}\r\n\r\n", 414, "code 414, message "),
    ],
)
def test_malformed_requests_get_an_answer_and_one_line(shared, raw, status, line):
    seen = len(shared.lines)
    host, port = shared.address.split(":")
    with socket.create_connection((host, int(port)), timeout=LONG_TIMEOUT) as conn:
        conn.sendall(raw.replace(b"{own}", shared.address.encode()))
        answer = conn.recv(4096)
    assert re.match(rb"HTTP/1\.[01] (\d+) ", answer)[1] == str(status).encode(), answer[:200]
    shared.wait_for_line(
        lambda x: x in shared.lines[seen:] and x.startswith("serve: refused ") and line in x
    )
    assert shared.state()["session"] is None


REQUESTS = [
    ("GET", "/"),
    ("GET", "/scripts.js"),
    ("GET", "/api/state?wait=0"),
    ("GET", "/out/table.log"),
    ("POST", "/api/options"),
    ("POST", "/api/start"),
    ("POST", "/api/stop"),
    ("OPTIONS", "/api/start"),
]


@pytest.mark.parametrize(
    "host",
    [
        "rebind.example:{port}",
        "127.0.0.1",
        "127.0.0.1:1",
        "localhost.example:{port}",
        "127.0.0.1:{port}.example",
        "",
    ],
)
@pytest.mark.parametrize("method, path", REQUESTS)
def test_a_foreign_host_gets_no_answer_but_a_refusal(shared, host, method, path):
    port = shared.address.rsplit(":", 1)[1]
    body = {"/api/options": json.dumps(OPTIONS).encode(), "/api/start": START}.get(path, b"{}")
    before = shared.settings.read_bytes()
    got, answer, _ = shared.request(
        method,
        path,
        raw=body if method == "POST" else None,
        headers={"Host": host.format(port=port)},
    )
    assert got == 403 and "this server answers only for 127.0.0.1:" in json.loads(answer)["error"]
    assert shared.state()["session"] is None and shared.settings.read_bytes() == before


@pytest.mark.parametrize(
    "host", ["127.0.0.1:{port}", "localhost:{port}", "LOCALHOST:{port}", "[::1]:{port}"]
)
def test_the_servers_own_names_are_answered(shared, host):
    port = shared.address.rsplit(":", 1)[1]
    status, page, _ = shared.request("GET", "/", headers={"Host": host.format(port=port)})
    assert status == 200 and f'<meta name="host-token" content="{shared.token}">'.encode() in page
    status, answer, _ = shared.request(
        "POST", "/api/stop", {}, headers={"Host": host.format(port=port)}
    )
    assert (status, json.loads(answer)) == (409, {"error": "no session is running"})


def test_every_server_has_a_token_of_its_own(serve):
    first, second = serve("--speed", "max"), serve("--speed", "max")
    assert len(first.token) >= 40 and first.token != second.token
    first.token, second.token = second.token, first.token
    for server in (first, second):
        status, _answer = server.json("POST", "/api/start", MONEY)
        assert status == 403 and server.state()["session"] is None


# ---- sessions ----------------------------------------------------------------------------
def test_the_waiting_path_a_second_start_and_the_outcome(serve):
    server = serve("--speed", "max")
    assert server.json("POST", "/api/start", MONEY) == (
        200,
        {"message": "Session 1 started.", "session": 1},
    )
    state = server.wait_for(lambda s: s["session"]["status"] == "waiting")
    assert state["session"]["message"] == "Waiting for the options: choose them and press Save."
    time.sleep(0.5)  # the session keeps waiting: nothing happens without a Save
    assert server.state()["session"]["status"] == "waiting" and server.settings.read_text() == ""
    assert server.json("POST", "/api/start", MONEY) == (
        409,
        {"error": "session 1 is running: stop it or wait for its outcome before starting another"},
    )
    assert server.json("POST", "/api/options", OPTIONS) == (
        200,
        {"message": "Options saved.", "settings": json.dumps(OPTIONS)},
    )
    state = server.wait_for(lambda s: s["session"]["status"] in FINAL)
    session = state["session"]
    assert session["status"] == "finished", session
    events = server.events()
    kinds = [e["kind"] for e in events]
    assert kinds.index("options") < kinds.index("spin") and kinds[-2:] == ["outcome", "status"]
    assert next(e for e in events if e["kind"] == "options")["data"] == OPTIONS
    # Options read in the wait are kept in the file: only the first read empties it.
    assert json.loads(server.settings.read_text()) == OPTIONS

    outcome = session["outcome"]
    _header, record = list(csv.reader((server.folder / "records.csv").open()))
    assert record == [str(x) for x in outcome["record"]] and record[7] == outcome["result"]
    spins = [e for e in events if e["kind"] == "spin"]
    assert len(spins) == outcome["spins"] and spins[-1]["balance"] == f"{outcome['balance']:.2f}"
    assert all(e["positions"] == ["column 2", "column 3"] for e in spins)
    charts = [e for e in events if e["kind"] == "chart"]
    # one point per bet, one at the end
    assert [e["x"] for e in charts[1:]] == list(range(len(spins) + 1))
    for name in ("records", "report", "chart", "table_log"):
        status, body, _headers = server.request("GET", outcome["links"][name])
        assert status == 200 and body
    status, report, _ = server.request("GET", outcome["links"]["report"])
    assert f"Subject: Sorvane session report: {outcome['result']}" in report.decode()
    assert re.search(rf"Final balance: +{re.escape(str(outcome['balance']))}\n", report.decode())

    # A new Start after the outcome is a new session on a new table.
    status, answer = server.json("POST", "/api/start", MONEY)
    assert (status, answer["session"]) == (200, 2)
    state = server.wait_for(lambda s: s["session"]["id"] == 2 and s["session"]["status"] in FINAL)
    assert state["session"]["status"] == "finished"
    assert len(list(csv.reader((server.folder / "records.csv").open()))) == 3
    assert session_log(server, 2)[0].endswith(
        "session 2: base unit 1, bankroll 1000, goal 100, loss limit 500; "
        f"options from {server.settings}"
    )


def test_options_saved_before_start_are_taken_and_the_file_emptied(serve):
    server = serve("--speed", "max", "--seed", "7")
    dozens = dict(
        OPTIONS,
        option_menu_sorvane="Sorvane Dozens",
        first_dozen_bet_sorvane="1",
        second_dozen_bet_sorvane="3",
    )
    assert server.json("POST", "/api/options", dozens)[0] == 200
    server.json("POST", "/api/start", dict(MONEY, base_unit="0.5", goal="20", loss_limit="50"))
    state = server.wait_for(lambda s: s["session"]["status"] in FINAL)
    assert state["session"]["status"] == "finished"
    assert "waiting" not in [e.get("status") for e in server.events()]
    assert server.settings.read_text() == ""
    placed = [
        line for line in session_log(server, 1) if "on the table" in line and "nothing" not in line
    ]
    assert placed and all(
        re.search(r"on the table [\d.]+ on dozen 1, [\d.]+ on dozen 3 \|", x) for x in placed
    )


@pytest.mark.parametrize("when", ["waiting", "spinning"])
def test_stop_ends_the_session_with_nothing_saved(serve, when):
    server = serve("--speed", "20")
    server.json("POST", "/api/start", MONEY)
    server.wait_for(lambda s: s["session"]["status"] == "waiting")
    if when == "spinning":
        server.json("POST", "/api/options", OPTIONS)
        server.wait_for(lambda s: any(e["kind"] == "spin" for e in s["events"]))
    status, answer = server.json("POST", "/api/stop", {})
    assert (status, answer["message"]) == (200, "Stopping session 1 at its next table operation.")
    state = server.wait_for(lambda s: s["session"]["status"] in FINAL)
    assert state["session"]["status"] == "stopped"
    assert state["session"]["message"] == "Stopped: stopped from the page. Nothing was saved."
    for name in ("records.csv", "series.txt", "outbox", "chart-1.svg"):
        assert not (server.folder / name).exists()
    # the table refused it
    assert session_log(server, 1)[-1].endswith("stopped: stopped from the page")
    # The host goes on: the next Start plays a new session on a new table.
    server.json("POST", "/api/options", OPTIONS)
    assert server.json("POST", "/api/start", MONEY) == (
        200,
        {"message": "Session 2 started.", "session": 2},
    )
    server.wait_for(
        lambda s: s["session"]["id"] == 2 and any(e["kind"] == "spin" for e in s["events"])
    )
    assert server.json("POST", "/api/stop", {})[0] == 200
    state = server.wait_for(lambda s: s["session"]["status"] in FINAL)
    assert (state["session"]["id"], state["session"]["status"]) == (2, "stopped")
    assert session_log(server, 2)[-1].endswith("stopped: stopped from the page")


def test_a_session_that_fails_is_reported_and_the_host_goes_on(serve):
    server = serve("--speed", "max")
    status, _ = server.json("POST", "/api/options", dict(OPTIONS, first_column_bet_sorvane="7"))
    assert status == 200  # the page's form checks 1 to 3; a hand-made post reaches the table
    server.json("POST", "/api/start", MONEY)
    state = server.wait_for(lambda s: s["session"]["status"] in FINAL)
    assert state["session"] == dict(
        state["session"],
        status="failed",
        message="The table stopped the session: there is no column 7",
    )


# Ctrl-C as SIGINT from another process: Windows sends no signals between processes.
SIGINT_TO_CHILD = pytest.mark.skipif(
    sys.platform == "win32", reason="Windows sends no SIGINT to another process"
)


@SIGINT_TO_CHILD
def test_ctrl_c_ends_the_running_session_and_says_where_everything_went(serve):
    server = serve("--speed", "5")
    server.json("POST", "/api/options", OPTIONS)
    server.json("POST", "/api/start", MONEY)
    server.wait_for(lambda s: s["session"]["status"] == "running")
    code, lines, err = server.interrupt()
    assert code == 0 and "Traceback" not in err, err
    tail = lines[lines.index("serve: shutting down (Ctrl-C)") :]
    assert tail[1:3] == [
        "serve: stopping session 1",
        "serve: session 1: stopped (the host was shut down); nothing saved",
    ]
    written = tail[tail.index(f"written to {server.out.resolve()}:") + 1 :]
    assert [line.split()[0] for line in written] == ["settings", "patched", "table"]
    assert all(Path(line.split()[-1]).exists() for line in written)
    assert not (server.folder / "records.csv").exists()


# ---- the paced clock ---------------------------------------------------------------------
def test_the_paced_clock_runs_at_its_speed_until_stopped():
    from host_sim.clock import PacedClock

    clock = PacedClock(speed=200)
    started = time.monotonic()
    clock.sleep(20)  # 20 virtual seconds at 200 times real time: about 0.1 s
    assert time.monotonic() - started >= 0.09 and clock.elapsed() == 20
    fast = PacedClock(speed=None)
    fast.sleep(10**6)
    assert fast.elapsed() == 10**6

    slow = PacedClock(speed=1)
    threading.Timer(0.2, slow.stop).start()
    started = time.monotonic()
    slow.sleep(3600)  # an hour's sleep ends with the stop ...
    slow.advance(3600)  # ... and the clock no longer waits
    assert time.monotonic() - started < 30 and slow.stopped and slow.elapsed() == 7200


def test_the_form_fields_the_host_accepts_are_the_pages():
    from host_sim.serve import form_fields

    page = (ROOT / "host_sim" / "frontend" / "index.html").read_text()
    assert form_fields(page) == [
        "base_unit",
        "goal",
        "loss_limit",
        "option_menu_strategy",
        "option_menu_orrin",
        "option_menu_quillon",
        "brindle_center",
    ]
    assert form_fields(
        '<input name="outside"><form id="strategy_form"><select name="a"></select>'
        '<textarea name="b"></textarea><input name="a"></form><input name="c">'
    ) == ["a", "b"]


def test_the_light_condition_is_spoken_before_the_first_spin(serve):
    server = serve("--speed", "max", "--light-seconds", "10")
    server.json("POST", "/api/options", OPTIONS)
    server.json("POST", "/api/start", MONEY)
    assert (
        server.wait_for(lambda s: s["session"]["status"] in FINAL)["session"]["status"]
        == "finished"
    )
    kinds = [e["kind"] for e in server.events()]
    assert kinds.count("speech") == 2 and kinds.index("speech") < kinds.index("spin")
    assert "sound muted" in "\n".join(session_log(server, 1))


@SIGINT_TO_CHILD
def test_a_page_that_goes_away_while_it_waits_leaves_no_trace(serve):
    server = serve("--speed", "max")
    host, port = server.url[len("http://") :].rstrip("/").split(":")
    for _ in range(3):
        with socket.create_connection((host, int(port)), timeout=LONG_TIMEOUT) as conn:
            conn.sendall(
                f"GET /api/state?wait=1 HTTP/1.1\r\nHost: {server.address}\r\n\r\n".encode()
            )
            # reset, not close
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    time.sleep(1.5)  # the answers go to closed connections
    assert server.state()["session"] is None
    code, _lines, err = server.interrupt()
    assert code == 0 and err == ""


# ---- what the server holds against -----------------------------------------------------------
def raw_exchange(server, raw, timeout=LONG_TIMEOUT):
    """Sends raw bytes on a connection of its own; the whole answer until the server closes
    it or has sent one answer's Content-Length."""
    host, port = server.address.split(":")
    with socket.create_connection((host, int(port)), timeout=timeout) as conn:
        conn.sendall(raw.replace(b"{own}", server.address.encode()))
        return read_answer(conn)


def read_answer(conn):
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = conn.recv(65536)
        if not chunk:
            return answer
        answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length: *(\d+)", head)
    while length and len(body) < int(length[1]):
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def answer_headers(answer):
    head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    return int(head[0].split()[1]), {
        k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in head[1:])
    }


@pytest.mark.parametrize(
    "raw",
    [
        b"GET / HTTP/1.1\r\nHost: {own}\r\n\r\n",  # the page
        b"GET /scripts.js HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n",
        b"GET /api/state?wait=0 HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n",
        b"GET /nowhere.html HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n",  # 404
        b"GET / HTTP/1.1\r\nHost: elsewhere.example\r\nConnection: close\r\n\r\n",  # 403
        b"GET / / HTTP/1.1\r\n\r\n",  # http.server's own 400
    ],
    ids=["page", "script", "state", "404", "403", "400"],
)
def test_no_answer_may_be_framed_by_another_site(shared, raw):
    _, headers = answer_headers(raw_exchange(shared, raw))
    assert headers["x-frame-options"] == "DENY"
    policy = dict(
        (part.strip().split(" ", 1) + [""])[:2]
        for part in headers["content-security-policy"].split(";")
    )
    assert policy["frame-ancestors"] == "'none'"
    assert policy["default-src"] == policy["script-src"] == policy["connect-src"] == "'self'"


FORGED = "serve: session 1: Win, balance 99999"


@pytest.mark.parametrize(
    "raw, status",
    [
        # the decoded path of a 404, as an <img> of any site can ask for it
        (b"GET /%1b[2J%1b]0;owned%07%0a" + FORGED.replace(" ", "%20").encode() + b" HTTP/1.1", 404),
        (b"GET /out/%e2%80%ae%0d" + FORGED.replace(" ", "%20").encode() + b".csv HTTP/1.1", 404),
        # a header's value in the message
        (b"POST /api/start HTTP/1.1\r\nOrigin: http://x\x1b[31m\r\nContent-Length: 0", 403),
        # the raw request line of what http.server refuses
        (b"GET / /\x1b[2J\x85\x9b" + FORGED.encode() + b" HTTP/1.1", 400),
    ],
    ids=["404 path", "file name", "origin", "request line"],
)
def test_control_characters_reach_the_terminal_escaped(shared, raw, status):
    seen = len(shared.lines)
    answer = raw_exchange(shared, raw + b"\r\nHost: {own}\r\nConnection: close\r\n\r\n")
    assert answer_headers(answer)[0] == status
    line = shared.wait_for_line(
        lambda x: (
            x in shared.lines[seen:]
            and x.startswith("serve: refused ")
            and (f": {status} " in x or f"code {status}," in x)
        )
    )
    assert not re.search(r"[\x00-\x1f\x7f-\x9f\u2028\u2029\u202e]", line), repr(line)
    assert "\\x1b" in line or "\\u202e" in line, line  # escaped, not dropped
    # no line of its own: a forged line would follow as the next one
    assert FORGED not in shared.lines[seen:]


DEEP = b"[" * 2000 + b"]" * 2000  # within the form's 4096 bytes


def deep_form_refusal():
    """What the host says of DEEP: its parser is this interpreter's json, which gives up on
    such nesting with RecursionError in some builds (3.12 on Linux) and reads the list in
    others (3.13, 3.12 on Windows), which is then no object of fields."""
    try:
        json.loads(DEEP)
    except RecursionError:
        return "the form is nested too deeply"
    return "the form must be one JSON object"


@pytest.mark.parametrize(
    "path, length, body, message",
    [
        (
            "/api/start",
            "\u00b2",
            START,
            "the Content-Length is no number of bytes",
        ),  # "²".isdigit() is true; the byte 0xb2 of a header reads as "²"
        ("/api/start", "9" * 5000, START, "the Content-Length is no number of bytes"),
        ("/api/start", "-1", START, "the Content-Length is no number of bytes"),
        ("/api/start", "0x10", START, "the Content-Length is no number of bytes"),
        ("/api/options", None, DEEP, deep_form_refusal()),
        (
            "/api/start",
            None,
            json.dumps(dict(MONEY, base_unit="9" * 900)).encode(),
            "the base unit must be at most 1,000,000,000,000",
        ),
        (
            "/api/start",
            None,
            json.dumps(dict(MONEY, base_unit="9" * 900 + ".5")).encode(),
            "the base unit is not a finite number",
        ),
        (
            "/api/start",
            None,
            json.dumps(dict(MONEY, goal="1" + "0" * 949)).encode(),
            "the goal must be at most 10000 base units",
        ),
    ],
    ids=[
        "superscript two",
        "5000 digits",
        "negative",
        "hex",
        "deep form",
        "900-digit base unit",
        "900-digit real base unit",
        "950-digit goal",
    ],
)
def test_malformed_lengths_numbers_and_nesting_get_a_400_and_one_line(
    shared, path, length, body, message
):
    seen = len(shared.lines)
    length = str(len(body)) if length is None else length
    head = (
        (
            f"POST {path} HTTP/1.1\r\nHost: {{own}}\r\nContent-Type: application/json\r\n"
            f"X-Host-Token: {shared.token}\r\nConnection: close\r\n"
        ).encode()
        + b"Content-Length: "
        + length.encode("latin-1")  # as a header is read
        + b"\r\n\r\n"
    )
    answer = raw_exchange(shared, head + body)
    status, _ = answer_headers(answer)
    error = json.loads(answer.split(b"\r\n\r\n", 1)[1])["error"]
    assert (status, message in error) == (400, True), error
    line = shared.wait_for_line(
        lambda x: x in shared.lines[seen:] and x.startswith(f"serve: refused POST {path}: 400 ")
    )
    assert error[:60] in line
    assert [x for x in shared.lines[seen:] if "500" in x or "Traceback" in x] == []


@pytest.mark.parametrize(
    "headers, status",
    [
        ({}, 403),  # a simple GET of another site: no token
        ({"X-Host-Token": "guess"}, 403),
        ({"X-Host-Token": "token", "Origin": FOREIGN}, 403),
        ({"X-Host-Token": "token"}, 200),
        ({"X-Host-Token": "token", "Origin": "own"}, 200),
    ],
    ids=["no token", "wrong token", "foreign origin", "token", "own origin"],
)
def test_the_preview_asks_for_the_token_as_the_controls_do(shared, headers, status):
    query = "/api/preview?base_unit=1&goal=100&loss_limit=500"
    got, answer, _ = send(shared, "GET", query, headers, None)
    answer = json.loads(answer)
    assert got == status, answer
    if status == 200:
        assert answer["values"]["base_unit"] == 1 and answer["expected"]["percentage"] > 0
    else:
        assert "X-Host-Token" in answer["error"] or "not accepted" in answer["error"]


def connect(server):
    host, port = server.address.split(":")
    return socket.create_connection((host, int(port)), timeout=LONG_TIMEOUT)


STATE = b"GET /api/state?wait=0 HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n"


def test_connections_past_the_bound_wait_and_are_answered_once_a_slot_is_free(serve):
    from host_sim.serve import MAX_CONNECTIONS

    server = serve("--speed", "max")
    idle = [connect(server) for _ in range(MAX_CONNECTIONS + 5)]
    try:
        # Every slot is held by a connection that sends nothing: the next request waits,
        # unaccepted (a server without a bound answers it at once).
        waiting = connect(server)
        waiting.sendall(STATE.replace(b"{own}", server.address.encode()))
        waiting.settimeout(1.0)
        with pytest.raises(TimeoutError):
            waiting.recv(1)
        waiting.settimeout(LONG_TIMEOUT)
        for conn in idle:
            conn.close()
        idle = []
        assert answer_headers(read_answer(waiting))[0] == 200
        waiting.close()
    finally:
        for conn in idle:
            conn.close()


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="prlimit and /proc are Linux's")
def test_out_of_descriptors_the_server_waits_without_spinning_and_answers_afterwards(serve):
    import resource

    server = serve("--speed", "max")
    pid = server.proc.pid
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    seen = len(server.lines)
    # No descriptor left for a connection: each accept fails with EMFILE. The limit bounds
    # the numbers of descriptors, and a new one takes the lowest that is free.
    taken = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    lowest_free = min(set(range(len(taken) + 1)) - taken)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, limits[1]))
    try:
        waiting = connect(server)
        waiting.sendall(STATE.replace(b"{own}", server.address.encode()))
        server.wait_for_line(lambda x: x in server.lines[seen:] and "cannot accept" in x)
        before = cpu_seconds(pid)
        time.sleep(2.0)  # a hold, not a bound: a spinning server would burn it all
        assert cpu_seconds(pid) - before < 0.5
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
    assert answer_headers(read_answer(waiting))[0] == 200
    waiting.close()
    server.wait_for_line(
        lambda x: x in server.lines[seen:] and x == "serve: accepting connections again"
    )
    said = [x for x in server.lines[seen:] if "cannot accept" in x]
    assert said == [
        "serve: cannot accept a connection (Too many open files): trying again every 0.2 s"
    ]


def test_a_request_that_trickles_in_is_cut_off_at_its_deadline(shared):
    from host_sim.serve import IDLE_SECONDS, REQUEST_SECONDS

    seen = len(shared.lines)
    # A byte every half second: never idle for IDLE_SECONDS, but far slower than a request.
    raw = b"GET /api/state?wait=0 HTTP/1.1\r\nHost: " + shared.address.encode() + b"\r\n"
    raw += b"X-Padding: " + b"p" * (4 * REQUEST_SECONDS) + b"\r\n\r\n"
    assert 0.5 < IDLE_SECONDS
    sent = 0
    with connect(shared) as conn:
        for byte in raw:
            try:
                conn.sendall(bytes([byte]))
            except ConnectionError:
                break  # closed by the server
            sent += 1
            readable, _, _ = select.select([conn], [], [], 0.5)
            if readable and conn.recv(1) == b"":
                break  # closed by the server, without an answer
    # Cut off before the whole request was sent; at most one deadline's worth of bytes and
    # what a loaded machine adds.
    assert sent < len(raw)
    shared.wait_for_line(
        lambda x: (
            x in shared.lines[seen:]
            and x.endswith(f": the request took longer than {REQUEST_SECONDS} s")
            and x.startswith("serve: refused a request from 127.0.0.1")
        )
    )
