"""The simulated host's limits, each at its bound and one step either side, against its rule.

The server's state query, body sizes and money values, and the command's loss limit: every
documented "at most" or "at least" is drawn by testkit.bounds (Limit.points) at the bound and
one cent or one unit either side, and the answer must be what the rule says: the bound itself
accepted (or refused, for a bound that is excluded), one step outside refused.
"""

import json
import os
import sys
import textwrap
from pathlib import Path

import pytest

from host_sim import serve
from testkit import processes
from testkit.bounds import Limit
from testkit.paths import ROOT
from testkit.serve import FINAL, MONEY, OPTIONS, ServeProcess
from testkit.sim import run_cli

BANKROLL = 100
BASE_UNIT = 0.5

# The command in a child process of its own (it loads the simulated host's modules, which
# the fake host's of these tests would shadow); `pockets`, when given, are the table's
# draws, one a round, all of which the session must use.
DRIVER = textwrap.dedent("""
    import sys
    pockets = {pockets!r}
    if pockets is not None:
        import host_sim.table

        class ScriptedRandom:
            def randint(self, low, high):
                if not pockets:
                    sys.exit("the session wants a spin past the script")
                return pockets.pop(0)

        host_sim.table.random = type("random", (), {{"Random": lambda seed: ScriptedRandom()}})
    from host_sim import cli
    code = cli.main({argv!r})
    if pockets:
        sys.exit(f"{{len(pockets)}} pockets of the script were not played")
    sys.exit(code)
""")


def run_command(argv, pockets=None):
    """(exit status, stdout, stderr) of python -m host_sim ARGV."""
    done = processes.run(
        [sys.executable, "-c", DRIVER.format(argv=argv, pockets=pockets)],
        cwd=ROOT,
    )
    return done.returncode, done.stdout, done.stderr


@pytest.fixture(scope="module")
def server(tmp_path_factory, module_dir):
    """A server at full speed with a bankroll of 100 that has played one short session (so
    that a state query that may wait finds news at once)."""
    server = ServeProcess(
        tmp_path_factory.mktemp("limits"),
        "--speed",
        "max",
        "--bankroll",
        str(BANKROLL),
        module_dir=module_dir,
    )
    assert server.json("POST", "/api/options", OPTIONS)[0] == 200
    assert server.json("POST", "/api/start", {**MONEY, "goal": "1", "loss_limit": "50"})[0] == 200
    server.wait_for(lambda state: state["session"]["status"] in FINAL)
    yield server
    server.close()


def text(value):
    return str(value) if isinstance(value, int) else repr(value)


def cases(limits):
    return [
        pytest.param(limit, label, value, id=f"{limit.name}-{label}")
        for limit in limits
        for label, value in limit.points()
    ]


def ended(server):
    """Stops the session a request started, and waits until it has ended."""
    server.json("POST", "/api/stop", {})
    server.wait_for(lambda state: state["session"]["status"] in FINAL)


# ---- the state query ------------------------------------------------------------------------

QUERY = [
    Limit("wait", 0, serve.WAIT_LIMIT, 0.01),
    Limit("session", 0, serve.ID_LIMIT, 1),
    Limit("after", 0, serve.ID_LIMIT, 1),
]


@pytest.mark.parametrize("limit, label, value", cases(QUERY))
def test_state_query_bounds_are_inclusive(server, limit, label, value):
    # session 1 after 0 has events, so that a wait ends at once
    query = {"session": 1, "after": 0, "wait": 0, limit.name: value}
    path = "/api/state?" + "&".join(f"{key}={text(v)}" for key, v in query.items())
    status, answer = server.json("GET", path)
    assert status == (200 if limit.accepts(value) else 400), answer
    if status == 400:
        assert answer["error"].startswith(f"{limit.name} must be")


# ---- body sizes --------------------------------------------------------------------------------

BODIES = [
    Limit("/api/options", None, serve.FORM_LIMIT, 1),
    Limit("/api/start", None, serve.CONTROL_LIMIT, 1),
    Limit("/api/stop", None, serve.CONTROL_LIMIT, 1),
]
CONTENT = {
    "/api/options": (json.dumps(OPTIONS), 200),
    "/api/start": (json.dumps({**MONEY, "goal": "1", "loss_limit": "50"}), 200),
    "/api/stop": ("{}", 409),  # read, then: no session is running
}


def padded(document, size):
    """The JSON document with trailing blanks to `size` bytes."""
    body = document.encode()
    assert len(body) <= size
    return body + b" " * (size - len(body))


@pytest.mark.parametrize("limit, label, size", cases(BODIES))
def test_a_body_of_the_size_limit_is_read_one_byte_more_is_refused(server, limit, label, size):
    document, status = CONTENT[limit.name]
    got, answer, _ = server.request("POST", limit.name, raw=padded(document, size))
    answer = json.loads(answer)
    if limit.accepts(size):
        assert got == status, answer
        if limit.name == "/api/start":
            ended(server)
    else:
        assert (got, answer) == (400, {"error": f"the request is larger than {limit.high} bytes"})


# ---- money values of the preview and Start ---------------------------------------------------

MONEY_LIMITS = [
    Limit("goal", 0, serve.MAX_CYCLES * BASE_UNIT, 0.01, open_low=True),
    Limit("loss_limit", 0, BANKROLL, 0.01, open_low=True),
]


def money(name, value):
    return {"base_unit": text(BASE_UNIT), "goal": "10", "loss_limit": "50", name: text(value)}


@pytest.mark.parametrize("limit, label, value", cases(MONEY_LIMITS))
def test_preview_money_bounds(server, limit, label, value):
    query = "&".join(f"{key}={v}" for key, v in money(limit.name, value).items())
    status, answer = server.json("GET", "/api/preview?" + query)
    assert status == (200 if limit.accepts(value) else 400), answer
    if status == 200:
        played = {"goal": "goal", "loss_limit": "max_loss"}[limit.name]
        assert answer["values"][played] == value


@pytest.mark.parametrize("limit, label, value", cases(MONEY_LIMITS))
def test_start_money_bounds(server, limit, label, value):
    status, answer = server.json("POST", "/api/start", money(limit.name, value))
    assert status == (200 if limit.accepts(value) else 400), answer
    if status == 200:
        session = server.state()["session"]
        played = {"goal": "goal", "loss_limit": "max_loss"}[limit.name]
        assert session["params"][played] == value
        ended(server)


# ---- how Save, Start and Stop must be sent ------------------------------------------------------


@pytest.mark.parametrize(
    "headers, status",
    [
        ({"Origin": ""}, 403),  # an Origin sent, and not the server's own
        ({"Content-Type": "Application/JSON"}, 200),  # a media type is case-insensitive
        ({"Content-Type": "APPLICATION/json; charset=UTF-8"}, 200),
    ],
    ids=["empty-origin", "mixed-case-type", "type-with-charset"],
)
def test_how_a_save_must_be_sent(server, headers, status):
    got, answer, _ = server.request(
        "POST", "/api/options", raw=json.dumps(OPTIONS).encode(), headers=headers
    )
    assert got == status, answer


# ---- the command's loss limit, its search and its errors ----------------------------------------

COMMANDS = {
    "estimate": ["estimate", "--base-unit", "1", "--goal", "2"],
    "search": ["search", "--goal", "2", "--candidates", "1"],
    "play": ["play", "--base-unit", "1", "--goal", "2"],
}
LOSS = Limit("--max-loss", 0, BANKROLL, 0.01, open_low=True)


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("label, value", list(LOSS.points()), ids=lambda v: str(v))
def test_loss_limit_at_most_the_bankroll(tmp_path, module_dir, command, label, value):
    argv = ["--out", str(tmp_path), "--modules", str(module_dir), *COMMANDS[command]]
    argv += ["--bankroll", str(BANKROLL), "--max-loss", text(value)]
    code, out, err = run_command(argv)
    if LOSS.accepts(value):
        assert (code, err) == (0, ""), err
        assert f"loss limit {text(value)}" in out
    else:
        assert code == 2 and "--max-loss must be greater than 0 and at most the bankroll" in err


def test_search_shows_a_candidate_above_the_loss_limit_as_not_eligible(tmp_path, module_dir):
    # 20 is within the goal (50) and the bankroll (100), above the loss limit (10)
    argv = ["--out", str(tmp_path), "--modules", str(module_dir), "search", "--bankroll", "100"]
    argv += ["--goal", "50", "--max-loss", "10", "--candidates", "1", "20"]
    code, out, err = run_command(argv)
    assert (code, err) == (0, "")
    rows = [line.split() for line in out.splitlines() if line.startswith("  base unit ")]
    assert [(row[2], "not eligible" in " ".join(row)) for row in rows] == [
        ("1", False),
        ("20", True),
    ]


@pytest.mark.parametrize("command", ["estimate", "install-form"])
def test_an_os_error_ends_in_one_line_and_status_1(capsys, tmp_path, module_dir, command):
    blocker = tmp_path / "file"
    blocker.write_text("")
    out = blocker / "out"  # a folder below a file
    try:  # what this system says of such a folder
        out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        refused = error
    else:
        raise AssertionError(f"{out} was made below a file")
    code, printed, err = run_cli(["--out", str(out), "--modules", str(module_dir), command], capsys)
    assert (code, err.splitlines()) == (1, [f"python -m host_sim: error: {refused}"])
    assert "Traceback" not in printed


# ---- the outcome at the table limit, in every place it is told ----------------------------------


WON, LOST = 5, 0  # a pocket of dozen 1, and the zero, for a session on dozens 1 and 3


AT_THE_TABLE_LIMIT = dict(
    argnames="money, table_limit, pockets, result, why",
    argvalues=[
        # stops after 3 losses in a row with the next stake on one dozen, 27, equal to the
        # limit: the loss rule stopped it (120 < 50 + 3 x 27), not the table limit
        (
            (1, 100, 50, 50),
            27,
            [WON] * 46 + [LOST] * 3,
            "Tied",
            "and the next stake 54 would still leave it at or above the floor",
        ),
        ((1, 100, 50, 50), 27, [WON] * 16 + [LOST] * 3, "Lost", "would take the balance 90 below"),
        # one cent below: now the limit decides
        ((1, 100, 50, 50), 26.99, [WON] * 46 + [LOST] * 3, "Table Limit", "is above the table"),
        # no spin at all, the next stake on one dozen equal to the limit: the balance 100 is
        # not above 50 + 60 but is below 50 + 90; then the same where 50 + 40 is below it
        (
            (30, 100, 10, 50),
            30,
            [],
            "Tied",
            "and the balance is exactly the initial balance 100, never counted as lost",
        ),
        (
            (20, 100, 10, 50),
            20,
            [],
            "Tied",
            "and the next stake 40 would still leave it at or above the floor",
        ),
    ],
    ids=[
        "equal-tied",
        "equal-lost",
        "above-table-limit",
        "equal-at-the-initial-balance",
        "equal-not-below-the-floor",
    ],
)


@pytest.mark.parametrize(**AT_THE_TABLE_LIMIT)
def test_the_outcome_at_the_table_limit_is_told_alike_everywhere(
    tmp_path, module_dir, money, table_limit, pockets, result, why
):
    from host_sim import story

    u, bankroll, goal, max_loss = money
    argv = ["--out", str(tmp_path), "--modules", str(module_dir), "play", "--no-live-stats"]
    argv += ["--base-unit", str(u), "--bankroll", str(bankroll), "--goal", str(goal)]
    argv += ["--max-loss", str(max_loss), "--table-limit", text(table_limit)]
    code, out, err = run_command(argv, pockets)
    assert (code, err) == (0, "")
    [line] = [line for line in out.splitlines() if line.startswith("outcome: ")]
    told = line.split(": ", 2)[2].rsplit(" (", 1)[0]  # after "outcome: <result>, ...: "
    assert line.startswith(f"outcome: {result}, ") and why in told
    loses = len(pockets) - max((i + 1 for i, p in enumerate(pockets) if p == WON), default=0)
    values = story.Values(u, bankroll, goal, max_loss, table_limit)
    balance = float(line.split("balance ", 1)[1].split(" ", 1)[0])
    assert story.outcome_of(values, balance, loses) == result  # the host's rule agrees
    assert told == story.reason(result, values, balance, loses, "dozen")
    log = (tmp_path / "play" / "table.log").read_text().splitlines()
    assert log[-2].endswith(f"] outcome {result}: {told}")
    [report] = (tmp_path / "play" / "outbox").glob("*.eml")
    assert f"\nWhy:             {told}\n" in report.read_text()


# The page: a server whose table draws the script for sessions of one marked seed (a
# sitecustomize in the child replaces random.Random's randint for that seed alone).
MARKED_SEED = 424242
SCRIPTED_SITE = textwrap.dedent("""
    import json, os, random

    class Scripted(random.Random):
        def seed(self, a=None, version=2):
            self.script = json.loads(os.environ["SCRIPTED_POCKETS"]) if a == {seed} else None
            super().seed(a, version)

        def randint(self, a, b):
            if self.script is None:
                return super().randint(a, b)
            if not self.script:
                raise SystemExit("the session wants a spin past the script")
            return self.script.pop(0)

    random.Random = Scripted
""").format(seed=MARKED_SEED)


@pytest.mark.parametrize(**AT_THE_TABLE_LIMIT)
def test_the_page_tells_the_outcome_at_the_table_limit_alike(
    tmp_path, module_dir, monkeypatch, money, table_limit, pockets, result, why
):
    from host_sim import story

    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SCRIPTED_SITE)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")]))
    monkeypatch.setenv("SCRIPTED_POCKETS", json.dumps(pockets))
    seen = processes.run(
        [sys.executable, "-c", "import sitecustomize; print(sitecustomize.__file__)"],
    ).stdout.strip()
    if not seen or Path(seen).resolve().parent != site.resolve():
        pytest.skip("this interpreter does not read PYTHONPATH (an embeddable distribution)")
    u, bankroll, goal, max_loss = money
    server = ServeProcess(
        tmp_path / "out",
        "--speed",
        "max",
        "--seed",
        str(MARKED_SEED),
        "--bankroll",
        str(bankroll),
        "--table-limit",
        text(table_limit),
        module_dir=module_dir,
    )
    try:
        options = {**OPTIONS, "option_menu_sorvane": "Sorvane Dozens"}
        options.update(first_dozen_bet_sorvane="1", second_dozen_bet_sorvane="3")
        assert server.json("POST", "/api/options", options)[0] == 200
        start = {"base_unit": str(u), "goal": str(goal), "loss_limit": str(max_loss)}
        assert server.json("POST", "/api/start", start)[0] == 200
        session = server.wait_for(lambda state: state["session"]["status"] in FINAL)["session"]
    finally:
        server.close()
    outcome = session["outcome"]
    assert session["status"] == "finished", session
    assert (outcome["result"], outcome["spins"]) == (result, len(pockets))
    loses = len(pockets) - max((i + 1 for i, p in enumerate(pockets) if p == WON), default=0)
    values = story.Values(u, bankroll, goal, max_loss, table_limit)
    told = story.reason(result, values, outcome["balance"], loses, "dozen")
    assert why in told and outcome["reason"] == told
    assert session["message"] == f"Session 1 ended {result}: {told}."
    log = (server.folder / "table.log").read_text().splitlines()
    assert f"outcome {result}: {told}" in [line.split("] ", 1)[1] for line in log if "] " in line]
