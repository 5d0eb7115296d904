"""python -m host_sim serve: the host's page, its settings file and a live session.

The HTTP layer over the host's state (host_sim/host.py, which says what each control
does). It patches a fresh copy of the sample front end by importing the built patcher
beside it, serves it on 127.0.0.1, and answers the page through one route table (ROUTES):
Save (POST /api/options), Start (POST /api/start), Stop (POST /api/stop), the session's
state and events (GET /api/state, which the page polls without reloading) and the preview
(GET /api/preview); GET /out/... serves the session's files (report, records, chart, table
log), any other GET a file of the patched page. APPDATA is <out>/appdata in this process.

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

import errno
import hmac
import io
import json
import math
import os
import re
import sys
import threading
import time
from decimal import Decimal
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, unquote, urlsplit

from host_sim import story
from host_sim.engine import PANEL, CommandError, load_engine, patch_copy
from host_sim.host import MAX_CYCLES, WAIT_LIMIT, Host, Refused, form_fields

__all__ = ["MAX_CYCLES", "WAIT_LIMIT", "Host", "form_fields", "run_serve"]

FORM_LIMIT = 4096  # bytes of a posted form
CONTROL_LIMIT = 1024  # bytes of a start request
PATH_LIMIT = 1024  # characters of a request's path and query
ID_LIMIT = 2**53  # largest session id or event number a state request may name
TOKEN_HEADER = "X-Host-Token"
IDLE_SECONDS = 60  # a connection that sends nothing for so long is closed
REQUEST_SECONDS = 10  # from a request's first byte to its last, or it is refused
MAX_CONNECTIONS = 64  # connections open at once; more wait to be accepted
RESERVED_FILES = 32  # descriptors kept for the server's own files, beside its connections
ACCEPT_RETRY = 0.2  # seconds between tries to accept when the system refuses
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
            data = self.host.served_page(data)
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
        if self.headers.get_content_type() != "application/json":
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

    # ---- the routes: each path's answer, after check_host ---------------------------
    def get(self):
        url = urlsplit(self.path)
        path = unquote(url.path)
        route = ROUTES.get(("GET", path))
        if route is not None:
            route(self, parse_qs(url.query, keep_blank_values=True))
        elif path.startswith("/out/"):
            self.send_file(self.inside(self.host.folder, path[len("/out/") :]))
        else:
            self.send_file(
                self.inside(self.host.folder / "frontend", path.lstrip("/") or "index.html")
            )

    def get_state(self, query):
        session = query_number(query, "session", 0, ID_LIMIT, whole=True)
        after = query_number(query, "after", 0, ID_LIMIT, whole=True)
        wait = query_number(query, "wait", 0, WAIT_LIMIT, whole=False)
        self.send_json(200, self.host.state(session, after, wait))

    def get_panel(self, query):
        # the host's session panel, which the patched page loads beside its own script
        self.send_file(PANEL)

    def get_preview(self, query):
        # asked as the controls are: any site could send a simple GET, and each costs
        # an exact chain of the values
        self.check_origin()
        self.check_token()
        self.send_json(200, self.host.preview(query))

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
        route = ROUTES.get(("POST", path))
        if route is None:
            raise Refused(404, f"no such endpoint: {path[:80]}")
        self.check_control()
        route(self)

    def post_options(self):
        text = self.host.save_options(self.body(FORM_LIMIT))
        self.send_json(200, {"message": "Options saved.", "settings": text})

    def post_start(self):
        session = self.host.start(self.body(CONTROL_LIMIT))
        self.send_json(200, {"message": f"Session {session.id} started.", "session": session.id})

    def post_stop(self):
        self.body(CONTROL_LIMIT)
        session = self.host.stop(story.STOPPED)
        self.send_json(
            200,
            {
                "message": f"Stopping session {session.id} at its next table operation.",
                "session": session.id,
            },
        )

    def options(self):
        # No grant for another origin: a page elsewhere cannot send what needs a preflight.
        self.refuse(
            405,
            "OPTIONS is not supported: the page and the host share one origin",
            [("Allow", "GET, POST")],
        )


# The API: (method, path) -> the handler's method that answers it. A GET of any other path
# is a file of the page or of the session; a POST of any other path is refused.
ROUTES = {
    ("GET", "/api/state"): Handler.get_state,
    ("GET", "/api/preview"): Handler.get_preview,
    ("GET", "/panel.js"): Handler.get_panel,
    ("POST", "/api/options"): Handler.post_options,
    ("POST", "/api/start"): Handler.post_start,
    ("POST", "/api/stop"): Handler.post_stop,
}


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
