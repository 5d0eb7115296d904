"""Why a session stopped, the chart's stakes and the reports' names, against what the
built live session did on the virtual table."""

import email
import email.policy
import json
import xml.etree.ElementTree as ET

import pytest

from host_sim import chart, story
from testkit.serve import ServeProcess
from testkit.sim import claim_holds, live_session, load_sim

SVG = {"svg": "http://www.w3.org/2000/svg"}


def values(u=1, initial=100, goal=50, max_loss=50, limit=100):
    return story.Values(u, initial, goal, max_loss, limit)


# The state at the end of the loop: (values, final balance, losses in a row) -> outcome.
@pytest.mark.parametrize(
    "given, balance, loses, result",
    [
        (values(goal=10), 110.0, 0, "Won"),  # the goal test is >=
        (values(20, goal=10), 100, 0, "Tied"),  # the loop never ran
        (values(20, goal=10, limit=10), 100, 0, "Table Limit"),
        (values(), 120, 3, "Tied"),  # 120 < 50 + 81, not < 50 + 54
        (values(), 90, 3, "Lost"),
        (values(limit=20), 120, 3, "Table Limit"),  # 27 > 20
        (values(), 100, 3, "Tied"),  # the initial balance is never Lost
        (values(1, 1000, 200, 500, 500), 904, 5, "Lost"),  # below the initial balance
        (values(1, 100, 100, 50, 500), 109.0, 4, "Lost"),  # above it: 109 - 162 < 50
    ],
)
def test_the_outcome_by_the_sessions_tests(given, balance, loses, result):
    assert story.outcome_of(given, balance, loses) == result


@pytest.mark.parametrize(
    "result, given, balance, loses, text",
    [
        (
            "Won",
            values(goal=10),
            110.0,
            0,
            "goal reached: the balance 110 is at least 110 (initial balance 100 plus the goal 10)",
        ),
        (
            "Lost",
            values(1, 1000, 200, 500, 500),
            904,
            5,
            (
                "the next stake 486 would take the balance 904 below the floor 500 (initial balance 1000 less the "
                "loss limit 500), after 5 losses in a row"
            ),
        ),
        (
            "Table Limit",
            values(5, 1000, 100, 500, 100),
            955,
            3,
            "the next stake on one dozen, 135, is above the table limit 100, after 3 losses in a row",
        ),
        (
            "Tied",
            values(),
            120,
            3,
            (
                "the balance 120 does not cover three stakes of one dozen (3 x 27 = 81) above the floor 50 (initial "
                "balance 100 less the loss limit 50), and the next stake 54 would still leave it at or above the floor"
            ),
        ),
        (
            "Tied",
            values(),
            100,
            3,
            (
                "the balance 100 does not cover three stakes of one dozen (3 x 27 = 81) above the floor 50 (initial "
                "balance 100 less the loss limit 50), and the balance is exactly the initial balance 100, never "
                "counted as lost"
            ),
        ),
        (
            "Lost",
            values(0.1, 10, 1, 2.6, 500),
            8.9,
            2,
            (
                "the next stake 1.8 would take the balance 8.9 below the "
                "floor 7.4 (initial balance 10 less the loss limit 2.6), after 2 losses in a row"
            ),
        ),
    ],
)
def test_the_reason_gives_the_figures_that_decided(result, given, balance, loses, text):
    assert story.reason(result, given, balance, loses, "dozen") == text


SESSIONS = [
    ((1, 1000, 100, 500), 500),
    ((1, 100, 100, 50), 500),  # often Tied: three stakes of 27 no longer fit above 50
    ((5, 1000, 100, 500), 100),  # Table Limit at 4 losses in a row
    ((0.5, 200, 20, 30), 500),
]


def test_every_outcome_of_the_built_session_is_explained(monkeypatch, tmp_path):
    seen = set()
    for case, (params, limit) in enumerate(SESSIONS):
        given = story.Values(*params, limit)
        for seed in range(25):
            folder = tmp_path / f"{case}-{seed}"
            session = live_session(folder, params, limit, seed=seed)
            table = session.table
            result, balance = session.summary.result, session.summary.balance
            loses = story.trailing_losses(table.history)
            assert story.outcome_of(given, balance, loses) == result
            reason = table.outcome["reason"]
            assert claim_holds(result, given, balance, reason), (result, balance, reason)
            # The same words in the table log and the report.
            log = (folder / "table.log").read_text().splitlines()
            assert log[-2].endswith(f"] outcome {result}: {reason}")
            [eml] = (folder / "outbox").glob("*.eml")
            body = email.message_from_bytes(
                eml.read_bytes(), policy=email.policy.default
            ).get_content()
            assert f"\nWhy:             {reason}\n" in body
            assert (
                f"\nLoss limit:      {params[3]}\n" in body
                and "\nBet:             dozens 1 and 3\n" in body
            )
            seen.add(result)
    assert seen == {"Won", "Lost", "Tied", "Table Limit"}


def test_the_chart_draws_each_stake_at_the_spin_it_was_placed_for(monkeypatch, tmp_path):
    import Sorvane

    live_graph = load_sim("Live_Graph")
    live_graph.configure(tmp_path, goal=100, max_loss=500)
    monkeypatch.setattr(Sorvane, "Live_Graph", live_graph)
    params = (1, 1000, 100, 500)
    real = Sorvane.Sorvane_Strategy

    def with_chart(*args):
        return real(*args[:-1], True)

    monkeypatch.setattr(Sorvane, "Sorvane_Strategy", with_chart)
    table = live_session(tmp_path, params, 500, seed=3).table
    [graph] = live_graph.charts
    settled = [(e["spin"], e["stake"] / 100) for e in table.history]
    assert chart.placed_stakes(graph.markers) == settled
    # The last update's stake is the one the session would place next, never on the table.
    assert graph.markers[-1][2] == 2 * 3 ** story.trailing_losses(table.history)
    assert len(graph.markers) == len(settled) + 2
    root = ET.parse(graph.path).getroot()
    bars = root.findall("svg:rect[@class='stake']", SVG)
    assert [b.find("svg:title", SVG).text for b in bars] == [
        f"spin {n}: stake {s:g}" for n, s in settled
    ]
    tallest = max(s for _, s in settled)
    assert max(float(b.get("height")) for b in bars) == pytest.approx(chart.STRIP - 16, abs=0.05)
    # The strip's axis: 0 at its baseline, the tallest stake at the top of the bars.
    base = chart.HEIGHT - 12
    labels = {t.text: float(t.get("y")) for t in root.findall("svg:text", SVG)}
    assert labels["0"] == base and labels[f"{tallest:g}"] == pytest.approx(
        base - (chart.STRIP - 16) + 4
    )
    # Lines at the goal and the loss limit, in the order of their levels, and a legend.
    ys = {
        line.get("id"): float(line.get("y1"))
        for line in root.findall("svg:line[@class='level']", SVG)
    }
    assert ys["level_goal"] < ys["level_initial"] < ys["level_floor"]
    legend = [t.text for t in root.findall("svg:g[@id='legend']/svg:text", SVG)]
    assert legend == [
        "balance after each spin",
        "initial balance 1000",
        "goal 1100 (+100)",
        "loss limit 500 (-500)",
        "stake of each spin (below)",
    ]
    assert json.loads(root.find("svg:metadata", SVG).text)["placed"] == [list(p) for p in settled]


def test_reports_sort_in_the_order_played_and_never_collide(monkeypatch, tmp_path):
    # Each session runs on a virtual clock of its own: the second starts earlier than the
    # first, and the third at the same moment as the second.
    from host_sim import clock as clocks

    starts = iter([1_800_000_000, 1_700_000_000, 1_700_000_000])
    real = clocks.VirtualClock.__init__

    def at(self, start=None):
        real(self, next(starts))

    monkeypatch.setattr(clocks.VirtualClock, "__init__", at)
    played = []
    for seed in range(3):
        table = live_session(tmp_path, (1, 100, 10, 50), 500, seed=seed).table
        played.append(table.emails[-1])
    names = sorted(p.name for p in (tmp_path / "outbox").glob("*.eml"))
    assert names == [p.name for p in played] and len(set(names)) == 3
    assert [n[:5] for n in names] == ["0001-", "0002-", "0003-"]


# ---- what the server publishes for the page's panel --------------------------------------
@pytest.fixture(scope="module")
def server(tmp_path_factory, module_dir):
    started = ServeProcess(
        tmp_path_factory.mktemp("serve"),
        "--speed",
        "max",
        "--table-limit",
        "100",
        module_dir=module_dir,
    )
    yield started
    started.close()


@pytest.mark.parametrize(
    "query, status, answer",
    [
        (
            "base_unit=1&goal=100&loss_limit=500",
            200,
            {"base_unit": 1, "goal": 100, "max_loss": 500},
        ),
        (
            "base_unit=0.5&goal=20.5&loss_limit=30",
            200,
            {"base_unit": 0.5, "goal": 20.5, "max_loss": 30},
        ),
        (
            "base_unit=1&goal=1e300&loss_limit=500",
            400,
            "the goal must be at most 10000 base units (10000)",
        ),
        (
            "base_unit=0.1&goal=1001&loss_limit=500",
            400,
            "the goal must be at most 10000 base units (1000)",
        ),
        ("base_unit=1&goal=nan&loss_limit=500", 400, "the goal is not a finite number"),
        ("base_unit=1&goal=100", 400, "names base_unit, goal and loss_limit, nothing else"),
        (
            "base_unit=1&goal=100&loss_limit=500&seed=3",
            400,
            "names base_unit, goal and loss_limit, nothing else",
        ),
        ("base_unit=0.15&goal=100&loss_limit=500", 400, "multiple of 0.10"),
    ],
)
def test_the_preview_is_what_start_would_play(server, query, status, answer):
    got, body = server.json("GET", "/api/preview?" + query)
    assert got == status, body
    if status != 200:
        assert answer in body["error"]
        return
    assert body["values"] == {**answer, "bankroll": 1000, "table_limit": 100}
    from host_sim import odds

    figure = odds.expected_result(
        answer["base_unit"], 1000, answer["goal"], answer["max_loss"], table_limit=100
    )
    expected = body["expected"]
    assert (expected["percentage"], expected["final_balance"], expected["spins"]) == (
        pytest.approx(figure.percentage),
        pytest.approx(figure.final_balance),
        pytest.approx(figure.spins),
    )
    assert expected["table_time"] == odds.table_time(35 * figure.spins)


def test_a_start_plays_what_the_panel_shows_and_the_outcome_says_why(server):
    status, answer = server.json(
        "POST", "/api/start", {"base_unit": "1", "goal": "1e300", "loss_limit": "500"}
    )
    assert status == 400 and "the goal must be at most" in answer["error"]
    assert server.state()["session"] is None
    preview = server.json("GET", "/api/preview?base_unit=5&goal=100&loss_limit=500")[1]
    assert (
        server.json("POST", "/api/start", {"base_unit": "5", "goal": "100", "loss_limit": "500"})[0]
        == 200
    )
    session = server.state()["session"]
    assert session["params"] == {**preview["values"], "seed": 2025}
    assert session["expected"] == preview["expected"]
    server.json(
        "POST",
        "/api/options",
        {
            "option_menu_strategy": "Sorvane",
            "option_menu_sorvane": "Sorvane Dozens",
            "first_dozen_bet_sorvane": "1",
            "second_dozen_bet_sorvane": "3",
        },
    )
    session = server.wait_for(
        lambda s: s["session"]["status"] in ("finished", "stopped", "failed")
    )["session"]
    outcome = session["outcome"]
    assert session["status"] == "finished", session
    log = (server.folder / "table.log").read_text().splitlines()
    assert f"outcome {outcome['result']}: {outcome['reason']}" in [
        line.split("] ", 1)[1] for line in log
    ]
    assert session["message"] == f"Session 1 ended {outcome['result']}: {outcome['reason']}."
    assert outcome["meaning"] == story.MEANINGS[outcome["result"]]
    given = story.Values(5, 1000, 100, 500, 100)
    assert claim_holds(outcome["result"], given, outcome["balance"], outcome["reason"])
