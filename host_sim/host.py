"""The host's state behind the served page: its settings file, the session the page
started and that session's events, apart from the HTTP layer (host_sim/serve.py) that
answers the page with them.

- Save writes the form's fields, one JSON object of texts, into
  APPDATA/Kelvora_Roulette/form_data.txt as one whole new file;
- Start plays Sorvane_Strategy(..., number=0, ...) in a worker thread on a virtual table
  whose clock runs --speed times faster than real time, so the session reads (and waits
  for) the options in the settings file;
- Stop makes the table raise SessionStopped at the session's next table operation (or its
  next look at the settings file while it waits for the options);
- state reports the session, its events after a given number and the settings file,
  waiting up to WAIT_LIMIT seconds for news.

A request the host refuses raises Refused, with the status the HTTP layer answers with.
"""

import functools
import html.parser
import json
import os
import secrets
import threading
import time
import unicodedata
from dataclasses import dataclass, field
from pathlib import Path

from host_sim import odds, story
from host_sim.money import parse_money
from host_sim.session import play_live
from host_sim.sharing import replace_when_free
from host_sim.table import SessionStopped, TableError

WAIT_LIMIT = 5.0  # seconds a state request may wait for news
MAX_CYCLES = 10000  # a goal of at most this many base units: a session of days at the table
MONEY_LIMIT = 10**12  # the largest base unit a request may name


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


# The states a session ends in; the page's panel knows the same three.
ENDED = ("finished", "stopped", "failed")
# How long a start waits for an ended session's worker to finish its last line and clean-up.
WORKER_FINISHING = 10.0


@dataclass
class Session:
    """One session the page started: what the page is shown of it (VIEW), its events, and
    the table and clock it plays on while it runs."""

    VIEW = ("id", "status", "message", "params", "expected", "outcome")

    id: int
    params: dict  # the values it plays with, and its table's seed
    expected: dict  # its exact figures, as figure_view gives them
    status: str = "starting"
    message: str = ""
    outcome: dict | None = None
    events: list = field(default_factory=list)
    table: object = None  # its VirtualTable, once made
    clock: object = None  # its PacedClock, once made
    took_options: bool = False
    stop_reason: str | None = None  # set by Stop

    def view(self):
        return {name: getattr(self, name) for name in self.VIEW}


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
        self.session = None  # the latest Session
        self.count = 0
        self.worker = None
        self.seq = 0
        self.token = secrets.token_urlsafe(32)
        self.names = set()  # the Host values of this server, once it listens

    def listening(self, port):
        self.names = {f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}"}

    def served_page(self, page):
        """The sample's page as this host serves it: this server's token in a <meta>
        element, for its script to send, and the host's session panel (/panel.js) loaded
        after the page's own scripts."""
        head = page.find(b"<head>")
        if head < 0:
            raise Refused(500, "the page has no <head> for the host's token")
        end = page.rfind(b"</body>")
        if end < 0:
            raise Refused(500, "the page has no </body> for the host's session panel")
        at = head + len(b"<head>")
        meta = f'\n    <meta name="host-token" content="{self.token}">'.encode()
        panel = b'    <script src="/panel.js"></script>\n'
        return page[:at] + meta + page[at:end] + panel + page[end:]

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
            session.events.append({"seq": self.seq, "kind": kind, **data})
            self.lock.notify_all()

    def set_status(self, session, status, text):
        session.status, session.message = status, text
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
                    if session_id != session.id:
                        after = 0
                    events = [e for e in session.events if e["seq"] > after]
                left = deadline - time.monotonic()
                if (
                    events
                    or left <= 0
                    or self.seq != seen
                    or (session is not None and session_id != session.id)
                ):
                    break
                self.lock.wait(left)
            view = None if session is None else session.view()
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
        # A session's status says it has ended a moment before its worker has printed its last
        # line and removed its watcher: a start sent as soon as the page shows the outcome
        # waits for those, outside the lock, which the worker's last event takes.
        with self.lock:
            worker = self.worker if self.running() and self.session.status in ENDED else None
        if worker is not None:
            worker.join(WORKER_FINISHING)
        with self.lock:
            if self.running():
                raise Refused(
                    409,
                    f"session {self.session.id} is running: stop it or wait for its "
                    "outcome before starting another",
                )
            self.count += 1
            params = {**values, "seed": self.args.seed + self.count - 1}
            session = Session(id=self.count, params=params, expected=expected)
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
            session.stop_reason = reason
            for part in (session.clock, session.table):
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
        p = session.params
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
            session.clock, session.table = clock, table
            if session.stop_reason:
                clock.stop(session.stop_reason)
                table.stop(session.stop_reason)
        table.log(
            f"session {session.id}: base unit {p['base_unit']}, bankroll {p['bankroll']}, goal "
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
                if session.status != "waiting":
                    self.set_status(
                        session, "waiting", "Waiting for the options: choose them and press Save."
                    )
                    self.say(f"session {session.id}: waiting for the options in {self.settings}")
                if self.saved.wait(0.1):
                    self.saved.clear()
                table.check_stop()
            elif data is not None and not session.took_options:
                session.took_options = True
                table.session["bet"] = describe_options(data)
                self.emit(session, "options", data=data)
                self.set_status(session, "running", f"Playing {describe_options(data)}.")
                self.say(f"session {session.id}: took the options {json.dumps(data)}")
            return data

        def watch(chart, x, balance, stake):
            self.emit(session, "chart", x=x, balance=balance, stake=stake)

        Live_Graph.watchers.append(watch)
        os.environ["APPDATA"] = str(self.appdata)
        self.set_status(session, "starting", "Starting the session.")
        self.say(
            f"session {session.id}: started, base unit {p['base_unit']}, goal {p['goal']}, "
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
            self.say(f"session {session.id}: stopped ({e}); nothing saved")
        except TableError as e:
            self.set_status(session, "failed", f"The table stopped the session: {e}")
            self.say(f"session {session.id}: the table stopped it: {e}")
        except Exception as e:  # noqa: BLE001 - the session's error, shown, not a crash
            self.set_status(session, "failed", f"The session failed: {type(e).__name__}: {e}")
            self.say(f"session {session.id}: failed: {type(e).__name__}: {e}")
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
            "profit": round(balance - session.params["bankroll"], 2),
        }
        session.outcome = outcome
        self.emit(session, "outcome", **outcome)
        self.set_status(session, "finished", f"Session {session.id} ended {result}: {why}.")
        self.say(
            f"session {session.id}: "
            + story.outcome_line(
                result, balance, session.params["bankroll"], table.spins_played, total_time, why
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
            self.say(f"stopping session {self.session.id}")  # before the worker can answer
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
