"""`python -m host_sim serve` in a child process, spoken to over HTTP as the page speaks
to it, and what its table log says of one session."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

from testkit import processes
from testkit.paths import ROOT
from testkit.support import LONG_TIMEOUT

# The states in which a served session has ended.
FINAL = ("finished", "stopped", "failed")

# The form the page posts on Save, and the money fields that Start posts.
OPTIONS = {
    "base_unit": "1",
    "goal": "100",
    "loss_limit": "500",
    "option_menu_strategy": "Sorvane",
    "brindle_center": "",
    "option_menu_sorvane": "Sorvane Columns",
    "first_dozen_bet_sorvane": "",
    "second_dozen_bet_sorvane": "",
    "first_column_bet_sorvane": "2",
    "second_column_bet_sorvane": "3",
}
MONEY = {"base_unit": "1", "goal": "100", "loss_limit": "500"}


class ServeProcess:
    """`python -m host_sim serve` in a child process; `url` once it listens."""

    def __init__(self, out, *args, module_dir):
        self.out = Path(out)
        env = dict(os.environ, SORVANE_MODULE_DIR=str(module_dir), PYTHONUNBUFFERED="1")
        self.proc = processes.start(
            [sys.executable, "-m", "host_sim", "--out", str(out), "serve", *args],
            cwd=ROOT,
            env=env,
        )
        self.lines = []
        self.url = None
        deadline = time.monotonic() + LONG_TIMEOUT
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            found = re.match(r"serving on (http://127\.0\.0\.1:\d+/) \(Ctrl-C to stop\)$", line)
            if found:
                self.url = found[1]
                break
            assert time.monotonic() < deadline, "the server did not start"
        if self.url is None:
            raise AssertionError(
                "the server ended before listening:\n"
                + "\n".join(self.lines)
                + self.proc.stderr.read()
            )
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # The page carries the server's token; Save, Start and Stop send it back.
        self.token = None
        _status, page, _ = self.request("GET", "/")
        found = re.search(rb'<meta name="host-token" content="([^"]+)">', page)
        self.token = found[1].decode() if found else None

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    @property
    def settings(self):
        return self.out / "appdata" / "Kelvora_Roulette" / "form_data.txt"

    @property
    def folder(self):
        return self.out / "serve"

    @property
    def address(self):
        return self.url[len("http://") :].rstrip("/")

    def request(
        self,
        method,
        path,
        data=None,
        *,
        raw=None,
        content_type="application/json",
        headers=None,
        token=True,
    ):
        """One request as the page sends it (with the token when `token`), `headers` added;
        the status, body and headers of the answer."""
        body = raw if raw is not None else (None if data is None else json.dumps(data).encode())
        sent = {"Content-Type": content_type}
        if token and self.token is not None:
            sent["X-Host-Token"] = self.token
        req = urllib.request.Request(
            self.url.rstrip("/") + path,
            data=body,
            method=method,
            headers={**sent, **(headers or {})},
        )
        try:
            with urllib.request.urlopen(req, timeout=LONG_TIMEOUT) as response:
                return response.status, response.read(), response.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def json(self, method, path, data=None, **kw):
        status, body, _ = self.request(method, path, data, **kw)
        return status, json.loads(body)

    def state(self):
        return self.json("GET", "/api/state?wait=0")[1]

    def wait_for_line(self, predicate, timeout=LONG_TIMEOUT):
        """The first line the server printed that satisfies `predicate`, waited for."""
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in list(self.lines) if predicate(line)]
            if found:
                return found[0]
            assert time.monotonic() < deadline, f"gave up waiting; last lines {self.lines[-5:]}"
            time.sleep(0.05)

    def wait_for(self, predicate, timeout=LONG_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if predicate(state):
                return state
            assert time.monotonic() < deadline, f"gave up waiting; last state {state['session']}"
            time.sleep(0.05)

    def events(self):
        return self.json("GET", "/api/state?session=0&after=0&wait=0")[1]["events"]

    def interrupt(self, timeout=LONG_TIMEOUT):
        """Ctrl-C: returns the exit status and everything the server printed."""
        self.proc.send_signal(signal.SIGINT)
        code = self.proc.wait(timeout)
        self.reader.join(LONG_TIMEOUT)
        return code, self.lines, self.proc.stderr.read()

    def close(self):
        if self.proc.poll() is None:
            if sys.platform == "win32":  # no SIGINT between processes there
                self.proc.terminate()
            else:
                self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(LONG_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def session_log(server, session_id):
    """The table log's lines from the opening of session `session_id` on."""
    lines = (server.folder / "table.log").read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if f"] session {session_id}: " in line)
    rest = lines[start + 1 :]
    end = next(
        (i for i, line in enumerate(rest) if re.search(r"\] session \d+: ", line)), len(rest)
    )
    return [lines[start]] + rest[:end]
