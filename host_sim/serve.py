"""python -m host_sim serve: the host's page, its settings file and a live session.

The server plays the host's part around the page. It patches a fresh copy of
the sample front end by importing the built patcher beside it, serves it on
127.0.0.1, and answers the page's three controls:

- Save (POST /api/options): the form's fields as one JSON object of texts,
  written into APPDATA/Kelvora_Roulette/form_data.txt, APPDATA being
  <out>/appdata in this process;
- Start (POST /api/start, the base unit, goal and loss limit of the page):
  Sorvane_Strategy(..., number=0, ...) in a worker thread on a virtual table
  whose clock runs --speed times faster than real time, so the session reads
  (and waits for) the options in the settings file;
- Stop (POST /api/stop): the table raises SessionStopped at the session's next
  table operation (or its next look at the settings file while it waits for
  the options); the session ends with nothing saved.

GET /api/state reports the session, its events after a given number (each
settled spin, each chart update, the outcome) and the settings file; it waits
up to a second for news, so the page polls it without reloading. GET /out/...
serves the session's files (report, records, chart, table log).

Only the host's own page may use it. Every request must name the server's own
address in its Host header (127.0.0.1, localhost or [::1] with the port), which
turns away a page of another site whose name was made to point at 127.0.0.1.
Save, Start and Stop must also be sent as application/json, from the server's
own origin when the browser names one, and carry the server's token in the
X-Host-Token header. The token is new with every server and reaches only the
served page (in a <meta> element of index.html): another site can send
requests here but cannot read the answers, so it never learns the token.
The preview (GET /api/preview), which costs an exact chain of the values, asks for the
token as the controls do. No page of another site may frame the page: every answer says
X-Frame-Options: DENY and a Content-Security-Policy with frame-ancestors 'none', which also
keeps the page to its own script, styles and images.

Every refused request gets a 4xx answer and one line on the terminal; each value in a
line has its control characters escaped, so that no request can write escape sequences or
lines of its own to the terminal. At most MAX_CONNECTIONS connections are open at once
(fewer where the descriptor limit is lower), the others wait in the system's queue; a
request must arrive whole within REQUEST_SECONDS of its first byte; where the system
refuses to accept (out of descriptors) the server tries again every ACCEPT_RETRY seconds
rather than at once.
"""

import functools
import errno
import hmac
import html.parser
import io
import json
import math
import os
import re
import secrets
import sys
import threading
import time
from decimal import Decimal
import unicodedata
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, unquote, urlsplit

from host_sim import odds, story
from host_sim.engine import CommandError, load_engine, patch_copy
from host_sim.money import parse_money
from host_sim.session import play_live
from host_sim.sharing import replace_when_free
from host_sim.table import SessionStopped, TableError

FORM_LIMIT = 4096  # bytes of a posted form
CONTROL_LIMIT = 1024  # bytes of a start request
WAIT_LIMIT = 5.0  # seconds a state request may wait for news
MAX_CYCLES = 10000  # a goal of at most this many base units: a session of days at the table
PATH_LIMIT = 1024  # characters of a request's path and query
ID_LIMIT = 2**53  # largest session id or event number a state request may name
TOKEN_HEADER = "X-Host-Token"
IDLE_SECONDS = 60  # a connection that sends nothing for so long is closed
REQUEST_SECONDS = 10  # from a request's first byte to its last, or it is refused
MAX_CONNECTIONS = 64  # connections open at once; more wait to be accepted
RESERVED_FILES = 32  # descriptors kept for the server's own files, beside its connections
ACCEPT_RETRY = 0.2  # seconds between tries to accept when the system refuses
MONEY_LIMIT = 10**12  # the largest base unit a request may name
LENGTH = re.compile(r"[0-9]{1,9}")  # a Content-Length the server reads (ASCII digits only)
# Every answer: no page of another site may frame this one (a click over an invisible frame
# would press the host's buttons), and the page loads only its own script and styles.
SECURITY_HEADERS = (
    ("X-Frame-Options", "DENY"),
    (
        "Content-Security-Policy",
        "; ".join(
            [
                "default-src 'self'",
                "script-src 'self'",
                "style-src 'self' 'unsafe-inline'",  # the page's own <style> element
                "img-src 'self' data:",
                "connect-src 'self'",
                "object-src 'none'",
                "base-uri 'none'",
                "form-action 'self'",
                "frame-ancestors 'none'",
            ]
        ),
    ),
    ("X-Content-Type-Options", "nosniff"),
    ("Referrer-Policy", "no-referrer"),
)
FILE_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml",
    ".eml": "text/plain; charset=utf-8",
    ".csv": "text/plain; charset=utf-8",
    ".log": "text/plain; charset=utf-8",
    ".txt": "text/plain; charset=utf-8",
}


def printable(text):
    """The text with every control character (line breaks, escape sequences, bidirectional
    marks) written as a Python escape, so that no value can move the cursor, restyle the
    terminal or start a line of its own."""
    return "".join(
        ch.encode("unicode_escape").decode("ascii")
        if ch != "\\" and unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp")
        else ch
        for ch in text
    )


def json_document(body, what):
    """The request's JSON document; a 400 for what is not one (bytes that are no UTF-8, no
    JSON, or nested too deeply for the parser)."""
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise Refused(400, f"{what} is not a JSON document") from None
    except RecursionError:
        raise Refused(400, f"{what} is nested too deeply") from None


class Refused(Exception):
    """A request the host refuses: status and a one-line message for the page."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class FormFields(html.parser.HTMLParser):
    """The names of the fields of the page's form #strategy_form."""

    def __init__(self):
        super().__init__()
        self.depth = 0
        self.names = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form" and attrs.get("id") == "strategy_form":
            self.depth = 1
        elif tag == "form" and self.depth:
            self.depth += 1
        if self.depth and tag in ("input", "select", "textarea") and attrs.get("name"):
            if attrs["name"] not in self.names:
                self.names.append(attrs["name"])

    def handle_endtag(self, tag):
        if tag == "form" and self.depth:
            self.depth -= 1


def form_fields(page):
    parser = FormFields()
    parser.feed(page)
    return parser.names


def money_value(name, text):
    if not isinstance(text, str):
        raise Refused(400, f"{name} must be sent as text")
    try:
        return parse_money(text)
    except ValueError as e:
        raise Refused(400, f"{name} is {e}") from None


def describe_options(data):
    """'Sorvane Columns 2 and 3' for options as the page saved them."""
    if not isinstance(data, dict):
        return repr(data)
    kind = "dozen" if data.get("option_menu_sorvane") == "Sorvane Dozens" else "column"
    return (
        f"{data.get('option_menu_sorvane')} {data.get(f'first_{kind}_bet_sorvane')} and "
        f"{data.get(f'second_{kind}_bet_sorvane')}"
    )


def figure_view(figure, base_unit, bankroll, goal, max_loss, table_limit):
    """What the page shows of one rule set's exact figures."""
    return {
        "percentage": figure.percentage,
        "final_balance": figure.final_balance,
        "net": figure.net,
        "spins": figure.spins,
        "table_seconds": figure.table_seconds,
        "table_time": None if figure.spins is None else odds.table_time(figure.table_seconds),
        "method": figure.method,
        "note": figure.note,
        "no_bet": odds.first_bet_refused(base_unit, bankroll, goal, max_loss, table_limit),
    }


@functools.lru_cache(maxsize=64)
def base_unit_figures(units, bankroll, goal, max_loss, table_limit):
    """Both rule sets' figures for each base unit the host offers, the best under each and
    the chart of them (the same as the search's); kept for values asked again, as a page
    asks while its user types the base unit."""
    from host_sim.chart import render_rules

    figures = odds.candidates(units, bankroll, goal, max_loss, table_limit, MAX_CYCLES)
    best = {rules: odds.best(figures, rules) for rules in ("simulator", "live")}
    rows = [
        {
            "base_unit": f.base_unit,
            "eligible": f.eligible,
            **{
                rules: figure_view(getattr(f, rules), f.base_unit, bankroll, goal, max_loss, limit)
                for rules, limit in (("simulator", None), ("live", table_limit))
            },
        }
        for f in figures
    ]
    return {
        "rows": rows,
        "best": {rules: None if b is None else b.base_unit for rules, b in best.items()},
        "chart": render_rules(
            f"Base units the host offers: bankroll {bankroll:g}, goal {goal:g}, "
            f"loss limit {max_loss:g}",
            figures,
            None,  # no search has picked one
            odds.live_rules(table_limit),
        ),
    }


class Host:
    """The host's state: the settings file, the running session and its events."""

    def __init__(self, args, out, engine, fields):
        self.args = args
        self.out = out
        self.folder = out / "serve"
        self.engine = engine
        self.fields = fields
        self.appdata = out / "appdata"
        self.settings = self.appdata / "Kelvora_Roulette" / "form_data.txt"
        self.lock = threading.Condition()
        self.write_lock = threading.Lock()
        self.say_lock = threading.Lock()
        self.saved = threading.Event()
        self.session = None  # the latest session, a dict
        self.count = 0
        self.worker = None
        self.seq = 0
        self.token = secrets.token_urlsafe(32)
        self.names = set()  # the Host values of this server, once it listens

    def listening(self, port):
        self.names = {f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}"}

    def with_token(self, page):
        """The page with this server's token in a <meta> element, for its script to send."""
        head = page.find(b"<head>")
        if head < 0:
            raise Refused(500, "the page has no <head> for the host's token")
        at = head + len(b"<head>")
        meta = f'\n    <meta name="host-token" content="{self.token}">'.encode()
        return page[:at] + meta + page[at:]

    # ---- the settings file ------------------------------------------------------------
    def settings_text(self):
        try:
            return self.settings.read_text(encoding="utf-8")
        except OSError:
            return ""

    def save_options(self, body):
        data = json_document(body, "the form")
        if not isinstance(data, dict):
            raise Refused(400, "the form must be one JSON object of fields")
        unknown = [key for key in data if key not in self.fields]
        if unknown:
            raise Refused(400, "unknown field(s): " + ", ".join(map(repr, unknown)))
        not_text = [key for key, value in data.items() if not isinstance(value, str)]
        if not_text:
            raise Refused(400, "field(s) not sent as text: " + ", ".join(map(repr, not_text)))
        if data.get("option_menu_strategy") != "Sorvane":
            raise Refused(
                400, "this host plays Sorvane sessions: choose the Sorvane strategy before saving"
            )
        text = json.dumps(data)
        with self.write_lock:
            # A whole new file in one step: a session polling the file never reads half of it.
            temp = self.settings.with_name(self.settings.name + ".saving")
            temp.write_text(text, encoding="utf-8")
            replace_when_free(temp, self.settings)
        self.saved.set()
        self.note("options saved")
        return text

    # ---- events -----------------------------------------------------------------------
    def emit(self, session, kind, **data):
        with self.lock:
            self.seq += 1
            session["events"].append({"seq": self.seq, "kind": kind, **data})
            self.lock.notify_all()

    def set_status(self, session, status, text):
        session["status"], session["message"] = status, text
        self.emit(session, "status", status=status, text=text)

    def note(self, text):
        with self.lock:
            self.seq += 1  # wakes waiting pages, e.g. to show the settings file again
            self.lock.notify_all()

    def state(self, session_id, after, wait):
        if not 0.0 <= wait <= WAIT_LIMIT:  # also false for nan
            raise Refused(400, f"wait must be 0 to {WAIT_LIMIT:g} seconds")
        deadline = time.monotonic() + wait
        with self.lock:
            seen = self.seq
            while True:
                session = self.session
                events = []
                if session is not None:
                    if session_id != session["id"]:
                        after = 0
                    events = [e for e in session["events"] if e["seq"] > after]
                left = deadline - time.monotonic()
                if (
                    events
                    or left <= 0
                    or self.seq != seen
                    or (session is not None and session_id != session["id"])
                ):
                    break
                self.lock.wait(left)
            view = None
            if session is not None:
                view = {
                    k: session[k]
                    for k in ("id", "status", "message", "params", "expected", "outcome")
                }
            return {
                "session": view,
                "events": events,
                "next": max([after] + [e["seq"] for e in events]),
                "settings": {"path": str(self.settings), "content": self.settings_text()},
                "host": {
                    "bankroll": self.args.bankroll,
                    "table_limit": self.args.table_limit,
                    "speed": "max" if self.args.speed is None else self.args.speed,
                },
            }

    # ---- the session ------------------------------------------------------------------
    def running(self):
        return self.worker is not None and self.worker.is_alive()

    def start(self, body):
        request = json_document(body, "the start request")
        values = self.session_values(request)
        # outside the lock: a chain of up to some 10000 cycle starts
        expected = self.expected(values)
        with self.lock:
            if self.running():
                raise Refused(
                    409,
                    f"session {self.session['id']} is running: stop it or wait for its "
                    "outcome before starting another",
                )
            self.count += 1
            params = {**values, "seed": self.args.seed + self.count - 1}
            session = {
                "id": self.count,
                "status": "starting",
                "message": "",
                "params": params,
                "expected": expected,
                "outcome": None,
                "events": [],
                "table": None,
                "clock": None,
                "took_options": False,
            }
            self.session = session
            self.saved.clear()
            self.worker = threading.Thread(
                target=self.play, args=(session,), name=f"session-{self.count}", daemon=True
            )
            self.worker.start()
        return session

    def session_values(self, request):
        """The values a session plays with, from a start or preview request of the page's three
        money fields (texts); the bankroll and the table limit are the host's."""
        if not isinstance(request, dict) or set(request) != {"base_unit", "goal", "loss_limit"}:
            raise Refused(400, "a start request names base_unit, goal and loss_limit, nothing else")
        base_unit = money_value("the base unit", request["base_unit"])
        goal = money_value("the goal", request["goal"])
        max_loss = money_value("the loss limit", request["loss_limit"])
        bankroll = self.args.bankroll
        cents = base_unit * 100
        if base_unit <= 0:
            raise Refused(400, "the base unit must be greater than 0")
        # the goal and the loss limit are bounded by the base unit and the bankroll
        if base_unit > MONEY_LIMIT:
            raise Refused(400, f"the base unit must be at most {MONEY_LIMIT:,}")
        if abs(cents - round(cents)) > 1e-9 or round(cents) % 10:
            raise Refused(
                400, "the base unit must be a multiple of 0.10, the table's smallest chip"
            )
        if goal <= 0:
            raise Refused(400, "the goal must be greater than 0")
        if goal > MAX_CYCLES * base_unit:
            raise Refused(
                400,
                f"the goal must be at most {MAX_CYCLES} base units ({MAX_CYCLES * base_unit:g}): "
                "each won cycle gains one base unit",
            )
        if not 0 < max_loss <= bankroll:
            raise Refused(
                400, f"the loss limit must be greater than 0 and at most the bankroll {bankroll}"
            )
        return {
            "base_unit": base_unit,
            "bankroll": bankroll,
            "goal": goal,
            "max_loss": max_loss,
            "table_limit": self.args.table_limit,
        }

    @staticmethod
    def expected(values, live=True):
        """The exact odds and expected result of a live session with these values (with live
        False, of a session under the simulator's rules), and why no bet is placed where none
        is."""
        limit = values["table_limit"] if live else None
        money = (values["base_unit"], values["bankroll"], values["goal"], values["max_loss"])
        return figure_view(odds.expected_result(*money, table_limit=limit), *money, limit)

    def preview(self, query):
        """What a session with the page's money values would play with and could expect,
        under the live rules and the simulator's, with every base unit the host offers."""
        request = {
            key: query[key][-1] for key in ("base_unit", "goal", "loss_limit") if key in query
        }
        if set(query) - set(request):
            raise Refused(400, "a preview names base_unit, goal and loss_limit, nothing else")
        values = self.session_values(request)
        import Rotamat

        units = Rotamat.get_base_units(self.args.casino, self.args.table, self.args.currency)
        return {
            "values": values,
            "expected": self.expected(values),
            "simulator": self.expected(values, live=False),
            "labels": {
                "live": odds.live_rules(values["table_limit"]),
                "simulator": odds.SIMULATOR_RULES,
            },
            "candidates": base_unit_figures(
                tuple(units),
                values["bankroll"],
                values["goal"],
                values["max_loss"],
                values["table_limit"],
            ),
        }

    def stop(self, reason):
        with self.lock:
            session = self.session
            if not self.running():
                raise Refused(409, "no session is running")
            session["stop_reason"] = reason
            for part in (session["clock"], session["table"]):
                if part is not None:
                    part.stop(reason)
            self.saved.set()  # wakes a session that waits for the options
        return session

    def play(self, session):
        from host_sim.clock import PacedClock
        from host_sim.table import VirtualTable

        import Live_Graph
        import Rotamat

        Sorvane, args, folder = self.engine, self.args, self.folder
        p = session["params"]
        clock = PacedClock(args.speed)
        table = VirtualTable(
            clock,
            folder,
            casino=args.casino,
            table=args.table,
            bankroll=p["bankroll"],
            dozen_limit=args.table_limit,
            seed=p["seed"],
            light_seconds=args.light_seconds,
            session={"max_loss": p["max_loss"]},
            echo=lambda line: self.echoed(session, line),
            on_settle=lambda entry: self.settled(session, entry),
        )
        with self.lock:
            session["clock"], session["table"] = clock, table
            if session.get("stop_reason"):
                clock.stop(session["stop_reason"])
                table.stop(session["stop_reason"])
        table.log(
            f"session {session['id']}: base unit {p['base_unit']}, bankroll {p['bankroll']}, goal "
            f"{p['goal']}, loss limit {p['max_loss']}; options from {self.settings}"
        )
        reader = Sorvane.read_data_from_file

        reads = 0

        def read_data_from_file(file_path):
            # The session's own wait on an empty settings file, observed. The first
            # read comes before the session empties the file, so only the reads
            # after it are the wait; each pauses in real time until Save (or 0.1 s).
            nonlocal reads
            data = reader(file_path)
            reads += 1
            if data is None and reads > 1:
                if session["status"] != "waiting":
                    self.set_status(
                        session, "waiting", "Waiting for the options: choose them and press Save."
                    )
                    self.say(f"session {session['id']}: waiting for the options in {self.settings}")
                if self.saved.wait(0.1):
                    self.saved.clear()
                table.check_stop()
            elif data is not None and not session["took_options"]:
                session["took_options"] = True
                table.session["bet"] = describe_options(data)
                self.emit(session, "options", data=data)
                self.set_status(session, "running", f"Playing {describe_options(data)}.")
                self.say(f"session {session['id']}: took the options {json.dumps(data)}")
            return data

        def watch(chart, x, balance, stake):
            self.emit(session, "chart", x=x, balance=balance, stake=stake)

        Live_Graph.watchers.append(watch)
        os.environ["APPDATA"] = str(self.appdata)
        self.set_status(session, "starting", "Starting the session.")
        self.say(
            f"session {session['id']}: started, base unit {p['base_unit']}, goal {p['goal']}, "
            f"loss limit {p['max_loss']}, bankroll {p['bankroll']}, seed {p['seed']}"
        )
        try:
            played = play_live(
                Sorvane,
                table,
                clock,
                rotamat=Rotamat,
                live_graph=Live_Graph,
                currency=args.currency,
                base_unit=p["base_unit"],
                bankroll=p["bankroll"],
                goal=p["goal"],
                max_loss=p["max_loss"],
                bets=0,
                to=args.to,
                host_version=args.host_version,
                live_stats=True,
                swaps=[("read_data_from_file", read_data_from_file)],
            )
        except SessionStopped as e:
            self.set_status(session, "stopped", f"Stopped: {e}. Nothing was saved.")
            self.say(f"session {session['id']}: stopped ({e}); nothing saved")
        except TableError as e:
            self.set_status(session, "failed", f"The table stopped the session: {e}")
            self.say(f"session {session['id']}: the table stopped it: {e}")
        except Exception as e:  # noqa: BLE001 - the session's error, shown, not a crash
            self.set_status(session, "failed", f"The session failed: {type(e).__name__}: {e}")
            self.say(f"session {session['id']}: failed: {type(e).__name__}: {e}")
        else:
            self.finished(session, played)
        finally:
            Live_Graph.watchers.remove(watch)

    def finished(self, session, played):
        table, summary = played.table, played.summary
        if summary is None:
            self.set_status(
                session, "failed", "The session returned without saving its summary record."
            )
            return
        result, balance, total_time = summary.result, summary.balance, summary.total_time
        links = {
            "records": self.link(self.folder / "records.csv"),
            "table_log": self.link(self.folder / "table.log"),
        }
        if table.emails:
            links["report"] = self.link(table.emails[-1])
        paths = played.chart_files
        if paths:
            links["chart"] = self.link(paths[-1])
        why = table.outcome["reason"] if table.outcome else story.MEANINGS.get(result, result)
        outcome = {
            "result": result,
            "reason": why,
            "meaning": story.MEANINGS.get(result, ""),
            "balance": balance,
            "balance_text": str(balance),
            "spins": table.spins_played,
            "total_time": total_time,
            "record": played.record,
            "links": links,
            "profit": round(balance - session["params"]["bankroll"], 2),
        }
        session["outcome"] = outcome
        self.emit(session, "outcome", **outcome)
        self.set_status(session, "finished", f"Session {session['id']} ended {result}: {why}.")
        self.say(
            f"session {session['id']}: "
            + story.outcome_line(
                result, balance, session["params"]["bankroll"], table.spins_played, total_time, why
            )
        )

    def link(self, path):
        return "/out/" + Path(path).resolve().relative_to(self.folder.resolve()).as_posix()

    def echoed(self, session, line):
        if line.startswith("[speech] "):
            self.emit(session, "speech", text=line[len("[speech] ") :])

    def settled(self, session, entry):
        from host_sim.table import colour, money

        self.emit(
            session,
            "spin",
            spin=entry["spin"],
            number=entry["number"],
            colour=colour(entry["number"]),
            stake=money(entry["stake"]),
            positions=entry["positions"],
            chips=entry["chips"],
            doubles=entry["doubles"],
            won=bool(entry["paid"]),
            net=money(entry["paid"] - entry["stake"]),
            balance=money(entry["balance"]),
        )

    def say(self, text):
        # One lock for every line: the request threads refuse at the same moment, and print
        # writes a line and its line break in two calls, which other threads can part.
        with self.say_lock:
            print(f"serve: {printable(text)}", flush=True)

    def shutdown(self, timeout=10.0):
        """Ends a running session (at its next table operation) and waits for the worker."""
        if self.running():
            self.say(f"stopping session {self.session['id']}")  # before the worker can answer
            try:
                self.stop("the host was shut down")
            except Refused:
                pass  # it ended meanwhile
            self.worker.join(timeout)
            if self.worker.is_alive():
                self.say("the session did not end in time")

    def written(self):
        folder = self.folder
        reports = sorted((folder / "outbox").glob("*.eml")) if (folder / "outbox").exists() else []
        charts = sorted(folder.glob("chart-*.svg"))
        rows = [
            ("settings file", self.settings),
            ("patched front end", folder / "frontend"),
            ("table log", folder / "table.log"),
            ("summary records", folder / "records.csv"),
            ("saved series", folder / "series.txt"),
        ]
        rows += [("report (.eml)", p) for p in reports] + [("chart (SVG)", p) for p in charts]
        return [(label, path) for label, path in rows if path.exists()]


def query_number(query, key, low, high, *, whole):
    """The query's value of `key` (0 when absent): a finite number from low to high."""
    values = query.get(key, ["0"])
    if len(values) != 1:
        raise Refused(400, f"{key} is given {len(values)} times")
    try:
        value = float(values[0])
    except ValueError:
        raise Refused(400, f"{key} is not a number: {values[0][:40]!r}") from None
    # A whole number is judged by its exact value: as a float, 2**53 + 1 (or 2**53 + 0.5)
    # would round onto the bound. The text float() took, and finite, is a decimal number.
    exact = Decimal(values[0]) if whole and math.isfinite(value) else None
    if (
        not low <= value <= high  # nan fails both bounds
        or (whole and (not low <= exact <= high or exact != exact.to_integral_value()))
    ):
        kind, bounds = (
            ("a whole number", f"{low} to {high}")
            if whole
            else ("a number", f"{low:g} to {high:g}")
        )
        raise Refused(400, f"{key} must be {kind} from {bounds}: {values[0][:40]!r}")
    return int(exact) if whole else value


class RequestTimedOut(TimeoutError):
    """A request whose bytes did not all arrive within REQUEST_SECONDS of its first."""


class DeadlineReader(io.RawIOBase):
    """The connection's bytes, read under two bounds: IDLE_SECONDS between requests, and
    REQUEST_SECONDS for a whole request from its first byte (however slowly it trickles)."""

    def __init__(self, connection):
        super().__init__()
        self.connection = connection
        self.deadline = None  # while a request is being read

    def readable(self):
        return True

    def next_request(self):
        self.deadline = None

    def readinto(self, buffer):
        if self.deadline is None:
            timeout = IDLE_SECONDS
        else:
            timeout = self.deadline - time.monotonic()
            if timeout <= 0:
                raise RequestTimedOut(f"the request took longer than {REQUEST_SECONDS} s")
        self.connection.settimeout(timeout)
        try:
            n = self.connection.recv_into(buffer)
        except TimeoutError:
            if self.deadline is None:
                raise
            raise RequestTimedOut(f"the request took longer than {REQUEST_SECONDS} s") from None
        finally:
            self.connection.settimeout(IDLE_SECONDS)  # for the answer's writes
        if n and self.deadline is None:
            self.deadline = time.monotonic() + REQUEST_SECONDS
        return n


class Handler(BaseHTTPRequestHandler):
    server_version = "KelvoraHost/1"
    protocol_version = "HTTP/1.1"
    timeout = IDLE_SECONDS

    def setup(self):
        super().setup()
        self.reader = DeadlineReader(self.connection)
        self.rfile = io.BufferedReader(self.reader)

    def handle_one_request(self):
        # A timed-out read ends the connection (http.server closes it and calls log_error).
        self.reader.next_request()
        super().handle_one_request()

    def end_headers(self):
        for name, value in SECURITY_HEADERS:
            self.send_header(name, value)
        super().end_headers()

    @property
    def host(self):
        return self.server.host

    # the page polls; the terminal shows session lines instead
    def log_message(self, format, *args):
        pass

    # what http.server itself refuses: a bad request line, ...
    def log_error(self, format, *args):
        if format.startswith("Request timed out"):
            if args and isinstance(args[0], RequestTimedOut):
                self.host.say(f"refused a request from {self.client_address[0]}: {args[0]}")
            return  # else an idle connection that a browser kept open, closed after IDLE_SECONDS
        self.host.say(f"refused a request from {self.client_address[0]}: {format % args}")

    def send_json(self, status, data, headers=()):
        body = json.dumps(data).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def send_file(self, path):
        data = path.read_bytes()
        if path == self.host.folder.resolve() / "frontend" / "index.html":
            data = self.host.with_token(data)
        self.send_response(200)
        self.send_header("Content-Type", FILE_TYPES[path.suffix])
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def body(self, limit):
        length = self.headers.get("Content-Length")
        if length is None:
            raise Refused(400, "the request has no Content-Length")
        if not LENGTH.fullmatch(length.strip()):
            raise Refused(400, f"the Content-Length is no number of bytes: {length[:20]!r}")
        if int(length) > limit:
            raise Refused(400, f"the request is larger than {limit} bytes")  # left unread
        self.body_read = True
        return self.rfile.read(int(length))

    def answer(self, method):
        """Runs do_<method>'s work; every failure becomes an answer and one line."""
        self.body_read = False
        try:
            if len(self.path) > PATH_LIMIT:
                raise Refused(414, f"the path is longer than {PATH_LIMIT} characters")
            self.check_host()
            getattr(self, method)()
        except Refused as e:
            self.refuse(e.status, str(e))
        except ConnectionError:
            self.close_connection = True  # the page went away; nobody to answer
        except TimeoutError:
            raise  # the request's deadline: http.server drops the connection
        except Exception as e:  # noqa: BLE001 - a fault of the host: an answer, not a drop
            self.refuse(500, f"the host failed: {type(e).__name__}: {e}")

    def refuse(self, status, message, headers=()):
        if self.command == "POST" and not self.body_read:
            self.close_connection = True  # the body, if any, is left unread
        self.host.say(f"refused {self.command} {self.path[:80]}: {status} {message}")
        self.send_json(status, {"error": message}, headers)

    def check_host(self):
        """The Host header must name this server, so that a foreign name pointed at
        127.0.0.1 reaches nothing."""
        host = self.headers.get("Host")
        if host is None or host.lower() not in self.host.names:
            raise Refused(403, f"this server answers only for {', '.join(sorted(self.host.names))}")

    def check_control(self):
        """Save, Start and Stop: JSON, from this server's own page, with its token."""
        self.check_origin()
        if (self.headers.get("Content-Type") or "").split(";")[
            0
        ].strip().lower() != "application/json":
            raise Refused(400, "the request must be posted as application/json")
        self.check_token()

    def check_origin(self):
        """This server's own origin, where the browser names one."""
        origin = self.headers.get("Origin")
        if origin is not None and origin.lower() != "http://" + self.headers["Host"].lower():
            raise Refused(403, f"requests from {origin[:80]} are not accepted")

    def check_token(self):
        """The server's token in the X-Host-Token header, which only its own page knows."""
        token = self.headers.get(TOKEN_HEADER) or ""
        if not hmac.compare_digest(token.encode("utf-8", "replace"), self.host.token.encode()):
            raise Refused(
                403, f"the request carries no valid {TOKEN_HEADER} header: reload the page"
            )

    def do_GET(self):
        self.answer("get")

    def do_POST(self):
        self.answer("post")

    def do_OPTIONS(self):
        self.answer("options")

    def get(self):
        url = urlsplit(self.path)
        path = unquote(url.path)
        if path == "/api/state":
            query = parse_qs(url.query, keep_blank_values=True)
            session = query_number(query, "session", 0, ID_LIMIT, whole=True)
            after = query_number(query, "after", 0, ID_LIMIT, whole=True)
            wait = query_number(query, "wait", 0, WAIT_LIMIT, whole=False)
            self.send_json(200, self.host.state(session, after, wait))
        elif path == "/api/preview":
            # asked as the controls are: any site could send a simple GET, and each costs
            # an exact chain of the values
            self.check_origin()
            self.check_token()
            self.send_json(200, self.host.preview(parse_qs(url.query, keep_blank_values=True)))
        elif path.startswith("/out/"):
            self.send_file(self.inside(self.host.folder, path[len("/out/") :]))
        else:
            self.send_file(
                self.inside(self.host.folder / "frontend", path.lstrip("/") or "index.html")
            )

    def inside(self, root, relative):
        root = root.resolve()
        try:
            target = (root / relative).resolve()
            found = root in target.parents and target.is_file() and target.suffix in FILE_TYPES
        except (OSError, ValueError):  # a name too long for the system, a NUL, ...
            found = False
        if not found:
            raise Refused(404, f"no such file: {relative[:80]}")
        return target

    def post(self):
        path = urlsplit(self.path).path
        if path not in ("/api/options", "/api/start", "/api/stop"):
            raise Refused(404, f"no such endpoint: {path[:80]}")
        self.check_control()
        if path == "/api/options":
            text = self.host.save_options(self.body(FORM_LIMIT))
            self.send_json(200, {"message": "Options saved.", "settings": text})
        elif path == "/api/start":
            session = self.host.start(self.body(CONTROL_LIMIT))
            self.send_json(
                200, {"message": f"Session {session['id']} started.", "session": session["id"]}
            )
        else:
            self.body(CONTROL_LIMIT)
            session = self.host.stop(story.STOPPED)
            self.send_json(
                200,
                {
                    "message": f"Stopping session {session['id']} at its next table operation.",
                    "session": session["id"],
                },
            )

    def options(self):
        # No grant for another origin: a page elsewhere cannot send what needs a preflight.
        self.refuse(
            405,
            "OPTIONS is not supported: the page and the host share one origin",
            [("Allow", "GET, POST")],
        )


def connection_bound():
    """MAX_CONNECTIONS, or fewer where the process may open fewer descriptors than that
    beside its own files: past the bound connections wait in the queue, unaccepted."""
    try:
        import resource
    except ImportError:  # Windows: no descriptor limit of this kind
        return MAX_CONNECTIONS
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return MAX_CONNECTIONS
    return max(1, min(MAX_CONNECTIONS, soft - RESERVED_FILES))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    request_queue_size = 128  # connections the system holds while every slot is taken

    def __init__(self, address, handler):
        super().__init__(address, handler)
        self.slots = threading.BoundedSemaphore(connection_bound())
        self.open = set()  # the accepted connections that hold a slot
        self.open_lock = threading.Lock()
        self.refusing = None  # the error of a run of failed accepts, once said

    def get_request(self):
        # A slot first: at the bound nothing is accepted until a connection ends.
        while not self.slots.acquire(timeout=1.0):
            pass
        try:
            accepted = self.socket.accept()
        except OSError as e:
            self.slots.release()
            if e.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                # Out of descriptors or memory: the connection stays queued and the
                # listening socket ready; trying again at once would only spin.
                if self.refusing != e.errno:
                    self.refusing = e.errno
                    self.host.say(
                        f"cannot accept a connection ({e.strerror}): trying again every "
                        f"{ACCEPT_RETRY:g} s"
                    )
                time.sleep(ACCEPT_RETRY)
            raise
        with self.open_lock:
            self.open.add(accepted[0])
        if self.refusing is not None:
            self.refusing = None
            self.host.say("accepting connections again")
        return accepted

    def shutdown_request(self, request):
        # Once for each connection, though it may come twice: a Ctrl-C while its thread
        # starts ends it here and in the thread.
        try:
            super().shutdown_request(request)
        finally:
            with self.open_lock:
                held = request in self.open
                self.open.discard(request)
            if held:
                self.slots.release()

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, ConnectionError):
            return  # a page that was closed or reloaded while it waited for news
        self.host.say(
            f"dropped a connection from {client_address[0]}: {type(error).__name__}: {error}"
        )


def run_serve(args, out):
    frontend = Path(args.frontend)
    engine = load_engine(args.modules)
    folder = out / "serve"
    folder.mkdir(parents=True, exist_ok=True)
    done = patch_copy(frontend, folder / "frontend", args.modules)
    if done["printed"]:
        raise CommandError("the patcher could not install the form: " + " / ".join(done["printed"]))
    fields = form_fields((folder / "frontend" / "index.html").read_text(encoding="utf-8"))
    host = Host(args, out, engine, fields)
    host.settings.parent.mkdir(parents=True, exist_ok=True)
    if not host.settings.exists():
        host.settings.write_text("", encoding="utf-8")
    os.environ["APPDATA"] = str(host.appdata)
    try:
        server = Server(("127.0.0.1", args.port), Handler)
    except OSError as e:
        raise CommandError(f"cannot listen on 127.0.0.1:{args.port}: {e}") from None
    server.host = host
    host.listening(server.server_address[1])
    address = f"http://127.0.0.1:{server.server_address[1]}/"
    host.say(f"patched a copy of {frontend} in {folder / 'frontend'}")
    host.say(f"settings file {host.settings} (APPDATA={host.appdata})")
    host.say(
        f"table: bankroll {args.bankroll}, table limit {args.table_limit}, seed {args.seed}, speed "
        f"{'max' if args.speed is None else f'{args.speed:g}x'}"
    )
    print(f"serving on {address} (Ctrl-C to stop)", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        print(flush=True)
        host.say("shutting down (Ctrl-C)")
    finally:
        host.shutdown()
        server.server_close()
    print(f"written to {out.resolve()}:")
    for label, path in host.written():
        print(f"  {label:<18} {path}")
    sys.stdout.flush()
    return {"address": address, "sessions": host.count}
