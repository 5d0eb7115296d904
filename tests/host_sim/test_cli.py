"""python -m host_sim, the command: its arguments, its messages and what its runs write."""

import csv
import email
import email.policy
import json
import os
import re
import shlex
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from testkit import processes
from testkit.paths import ROOT
from testkit.sim import run_cli

from host_sim import cli
from testkit.support import LONG_RUN_TIMEOUT


# ---- the command -------------------------------------------------------------------------
@pytest.mark.parametrize(
    "argv, code, message",
    [
        (["play", "--on", "1", "1"], 2, "--on needs two different dozens or columns"),
        (["play", "--on", "1", "4"], 2, "not 1, 2 or 3: '4'"),
        (["play", "--bet", "evens"], 2, "invalid choice: 'evens'"),
        (["play", "--base-unit", "0"], 2, "--base-unit must be greater than 0"),
        (["play", "--base-unit", "0.15"], 2, "multiple of 0.10"),
        (["play", "--table-limit", "0"], 2, "--table-limit must be greater than 0"),
        (["estimate", "--goal", "ten"], 2, "not a number: 'ten'"),
        (["estimate", "--table-limit", "0"], 2, "--table-limit must be greater than 0"),
        (["search", "--table-limit", "-1"], 2, "--table-limit must be greater than 0"),
        (["estimate", "--bankroll", "nan"], 2, "not a finite number"),
        (["estimate", "--out"], 2, "argument --out: expected one argument"),
        (
            ["search", "--max-loss", "2000"],
            2,
            "--max-loss must be greater than 0 and at most the bankroll",
        ),
        (["search", "--candidates", "0"], 2, "argument --candidates: must be greater than 0: '0'"),
        (
            ["search", "--candidates", "1", "-2"],
            2,
            "argument --candidates: must be greater than 0: '-2'",
        ),
        (["search", "--candidates", "inf"], 2, "argument --candidates: not a finite number: 'inf'"),
        (["search", "--candidates"], 2, "argument --candidates: expected at least one argument"),
        (["roulette"], 2, "invalid choice: 'roulette'"),
        (["serve", "--speed", "0"], 2, "argument --speed: must be greater than 0: '0'"),
        (["serve", "--speed", "fast"], 2, "argument --speed: not a number or 'max': 'fast'"),
        (["serve", "--port", "70000"], 2, "argument --port: must be 0 to 65535: '70000'"),
        (["serve", "--port", "99999"], 2, "argument --port: must be 0 to 65535: '99999'"),
        (["serve", "--port", "-1"], 2, "argument --port: must be 0 to 65535: '-1'"),
        (["serve", "--bankroll", "0"], 2, "argument --bankroll: must be greater than 0: '0'"),
        (["serve", "--bankroll", "-5"], 2, "argument --bankroll: must be greater than 0: '-5'"),
        (["serve", "--table-limit", "0"], 2, "--table-limit must be greater than 0"),
        (["serve", "--light-seconds", "-1"], 2, "--light-seconds must not be negative"),
        (
            ["--modules", "/nonexistent/modules", "estimate"],
            1,
            f"no built Sorvane module in {Path('/nonexistent/modules').resolve()}",
        ),
        (
            ["estimate", "--modules", "/nonexistent/modules"],
            1,
            f"no built Sorvane module in {Path('/nonexistent/modules').resolve()}",
        ),
    ],
)
def test_bad_arguments_get_a_clear_message_and_a_nonzero_exit(
    capsys, tmp_path, argv, code, message
):
    got, _out, err = run_cli(["--out", str(tmp_path)] + argv, capsys)
    assert got == code and message in err and "Traceback" not in err
    if code == 2:  # with the usage of the subcommand that was given, else of the command
        command = argv[0] if argv[0] in ("play", "estimate", "search", "serve") else None
        usage = (
            f"usage: python -m host_sim {command} " if command else "usage: python -m host_sim [-h]"
        )
        assert err.startswith(usage) and err.count("usage:") == 1, err


@pytest.mark.parametrize(
    "argv, written, not_written",
    [
        (["--modules", "{modules}", "--out", "{a}", "install-form"], "a", "b"),
        (["install-form", "--modules", "{modules}", "--out", "{a}"], "a", "b"),
        (
            [
                "--modules",
                "/nonexistent",
                "--out",
                "{b}",
                "install-form",
                "--modules",
                "{modules}",
                "--out",
                "{a}",
            ],
            "a",
            "b",
        ),
        (
            [
                "--out",
                "{b}",
                "--modules",
                "{modules}",
                "install-form",
                "--frontend",
                str(cli.FRONTEND),
                "--out",
                "{a}",
            ],
            "a",
            "b",
        ),
    ],
)
def test_the_common_options_go_before_or_after_the_subcommand(
    capsys, tmp_path, module_dir, argv, written, not_written
):
    given = [a.format(modules=module_dir, a=tmp_path / "a", b=tmp_path / "b") for a in argv]
    got, _out, err = run_cli(given, capsys)
    assert got == 0, err
    assert (tmp_path / written / "install-form" / "index.html").is_file()
    assert not (tmp_path / not_written).exists()


@pytest.mark.parametrize(
    "command, files",
    [
        (["estimate"], ["Sorvane.cpython-399-x86_64-linux-gnu.so"]),
        (["install-form"], ["Add_strategy_Sorvane.cp399-win_amd64.pyd"]),
        (
            ["estimate"],
            ["Sorvane.cpython-399-x86_64-linux-gnu.so", "Sorvane.cpython-398-x86_64-linux-gnu.so"],
        ),
    ],
)
def test_modules_built_for_another_interpreter_name_it_and_the_command_that_runs_them(
    capsys, tmp_path, command, files
):
    for name in files:
        (tmp_path / name).write_bytes(b"")
    got, _out, err = run_cli(
        ["--out", str(tmp_path / "out"), *command, "--modules", str(tmp_path)], capsys
    )
    minors = sorted(re.search(r"(?:cpython-|cp)3(\d+)", name)[1] for name in files)
    versions = [f"Python 3.{minor}" for minor in minors]
    assert got == 1 and "Traceback" not in err and len(err.splitlines()) == 1, err
    assert f"are built for {' or '.join(versions)} " in err
    assert f"this is Python {sys.version.split()[0]} ({sys.executable})" in err
    # A command line for a shell: a Windows path (backslashes) comes quoted.
    again = [
        "bash",
        "scripts/demo.sh",
        "--out",
        str(tmp_path / "out"),
        command[0],
        "--modules",
        str(tmp_path),
    ]
    assert f"run {shlex.join(again)}, " in err


def other_pythons():
    """Interpreters of pyenv other than this one's minor version, for a run under the wrong one."""
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    found = {}
    for minor in ("3.9", "3.11"):
        pythons = sorted(root.glob(f"{minor}.*/bin/python{minor}"))
        if pythons and f"{sys.version_info.major}.{sys.version_info.minor}" != minor:
            found[minor] = pythons[-1]
    return found


@pytest.mark.skipif(sys.platform == "win32", reason="pyenv's interpreters are POSIX programs")
@pytest.mark.parametrize("minor", ["3.9", "3.11"])
def test_a_run_under_another_interpreter_says_which_one_it_needs(tmp_path, module_dir, minor):
    python = other_pythons().get(minor)
    if python is None:
        pytest.skip(f"no pyenv Python {minor} here")
    env = dict(os.environ, SORVANE_MODULE_DIR=str(module_dir))
    env.pop("PYTHONPATH", None)
    run = processes.run(
        [str(python), "-m", "host_sim", "--out", str(tmp_path), "estimate", "--goal", "50"],
        cwd=ROOT,
        env=env,
    )
    assert (
        run.returncode == 1 and "Traceback" not in run.stderr and len(run.stderr.splitlines()) == 1
    )
    assert "Python 3.12" in run.stderr and f"this is Python {minor}." in run.stderr
    assert f"run bash scripts/demo.sh --out {tmp_path} estimate --goal 50" in run.stderr


def test_install_form_without_a_front_end_says_so(capsys, tmp_path, module_dir):
    got, _out, err = run_cli(
        [
            "--modules",
            str(module_dir),
            "--out",
            str(tmp_path),
            "install-form",
            "--frontend",
            str(tmp_path / "none"),
        ],
        capsys,
    )
    assert got == 1 and "no sample front end" in err and "missing index.html, scripts.js" in err


def test_the_default_run_writes_outputs_that_agree(tmp_path, module_dir):
    frontend = {p.name: p.read_bytes() for p in (ROOT / "host_sim" / "frontend").iterdir()}
    env = dict(os.environ, SORVANE_MODULE_DIR=str(module_dir))
    run = processes.run(
        [sys.executable, "-m", "host_sim", "--out", str(tmp_path)],
        cwd=ROOT,
        env=env,
        timeout=LONG_RUN_TIMEOUT,
    )
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stderr
    summary = json.loads((tmp_path / "summary.json").read_text())
    play = summary["play"]

    # The saved series: x values 0, 1, 2, ... and the balances, ending at the outcome's balance.
    spins, balances = [
        json.loads(line) for line in Path(play["files"]["series"]).read_text().splitlines()
    ]
    assert spins == list(range(len(spins))) and len(spins) == play["spins"] + 1 > 100
    assert balances[0] == play["bankroll"] and balances[-1] == play["balance"]

    # The summary record.
    header, record = list(csv.reader(Path(play["files"]["records"]).open()))
    assert header[6:8] == ["balance", "result"]
    assert re.fullmatch(r"\d\d/\d\d/\d{4}", record[0])
    assert record[1:] == [
        "Demo Casino",
        "Sorvane",
        str(play["base_unit"]),
        str(play["bankroll"]),
        str(play["goal"]),
        str(play["balance"]),
        play["result"],
        play["total_time"],
    ]

    # The report, never sent: an .eml in the outbox.
    [eml] = (tmp_path / "play" / "outbox").glob("*.eml")
    assert str(eml) == play["files"]["report"]
    msg = email.message_from_bytes(eml.read_bytes(), policy=email.policy.default)
    assert msg["Subject"] == f"Sorvane session report: {play['result']}"
    assert msg["To"] == "player@example.invalid" and msg["From"]
    body = msg.get_content()
    assert re.search(rf"Final balance: +{re.escape(str(play['balance']))}\n", body)
    assert re.search(rf"Duration: +{play['total_time']}\n", body)
    # both dated on the virtual clock
    assert msg["Date"].datetime.strftime("%d/%m/%Y") == record[0]

    # The chart: one vertex per point, the same points as the saved series.
    svg = ET.parse(play["files"]["chart"]).getroot()
    ns = {"svg": "http://www.w3.org/2000/svg"}
    data = json.loads(svg.find("svg:metadata", ns).text)
    assert data["points"] == [list(p) for p in zip(spins, balances, strict=True)]
    assert len(svg.find("svg:polyline", ns).get("points").split()) == len(spins)
    # One stake bar per settled spin (the session's last update names a stake it never placed).
    assert len(svg.findall("svg:rect[@class='stake']", ns)) == play["spins"] == len(spins) - 1

    # The printed lines: one progress line per spin, ending at the final balance, and the outcome.
    lines = run.stdout.splitlines()
    progress = [line for line in lines if line.startswith("spin ")]
    assert len(progress) == play["spins"]
    assert progress[-1].endswith(f"balance {play['balance']:>9.2f}")
    assert f"outcome: {play['result']}, balance {play['balance']} " in run.stdout
    assert f"of table time: {play['reason']} (" in run.stdout
    assert re.search(rf"\nWhy: +{re.escape(play['reason'])}\n", body)
    assert (
        re.search(r"\nLoss limit: +500\nTable limit: +500\n", body)
        and "\nBet:             Sorvane Dozens 1 and 3\n" in body
    )
    assert (
        lines.count(
            "[speech] The table is not ready for betting yet: "
            "waiting for the light condition to clear."
        )
        == 2
    )

    # The estimate and the search, each estimate beside its exact value and sampling sd.
    estimate, search = summary["estimate"], summary["search"]
    assert 0 <= estimate["percentage"] <= 100
    assert estimate["method"] == "closed form" and estimate["exact"] == pytest.approx(
        58.4572, abs=1e-4
    )
    assert abs(estimate["distance_sd"]) <= 4.5
    assert (
        f"estimate: {estimate['percentage']:.2f} % (exact 58.46 %, sampling sd 0.49 pt) "
        "of 10000 simulated sessions reach the goal"
    ) in run.stdout
    # Beside it, labelled, the same values under each rule set: the simulator's and the live
    # session's at the table limit 500 (with base unit 1 the limit never binds).
    for label in ("simulator's rules", "live session, table limit 500"):
        assert (
            f"  {label}: exact odds 58.46 %, expected final balance 976.64 (-23.36), 119.0 "
            "spins, about 1 h 09 min at the table"
        ) in lines
    keys = ("percentage", "final_balance", "spins")
    assert [estimate["live"][k] for k in keys] == pytest.approx(
        [estimate["expected"][k] for k in keys], rel=1e-12
    )
    assert estimate["expected"]["net"] == pytest.approx(-23.3622, abs=1e-4)
    assert search["base_unit"] in search["candidates"]
    rows = search["rows"]
    assert [r["label"] for r in rows] == search["candidates"] and sum(
        r["picked"] for r in rows
    ) == 1
    [picked] = [r for r in rows if r["picked"]]
    assert (picked["label"], picked["estimate"]) == (search["base_unit"], search["percentage"])
    assert picked["estimate"] == max(r["estimate"] for r in rows)
    exact_best = max(rows, key=lambda r: r["exact"])
    assert (
        search["exact_best"] == (exact_best is picked)
        and search["best_exact"] == exact_best["label"]
    )
    for row in rows:
        line = (
            f"  base unit {row['label']!s:<6} {row['estimate']:.2f} % (exact {row['exact']:.2f} %, "
            f"sampling sd {row['sd']:.2f} pt), "
        )
        [found] = [x for x in lines if x.startswith(line)]
        distance = float(
            re.match(r"([+-]\d+\.\d\d) sd from the exact value; ", found[len(line) :])[1]
        )
        assert distance == pytest.approx(row["distance_sd"], abs=0.0051)
    verdict = "is the exact best" if search["exact_best"] else "is not the exact best"
    assert f"  the pick, base unit {search['base_unit']}, {verdict}" in run.stdout
    chart = ET.parse(search["chart"]).getroot()
    assert json.loads(chart.find("svg:metadata", ns).text)["rows"] == rows
    assert len(chart.findall("svg:rect[@class='estimate']", ns)) == len(rows)
    assert len(chart.findall("svg:rect[@class='band']", ns)) == len(rows)
    assert len(chart.findall("svg:line[@class='exact']", ns)) == len(rows)

    # The installed form: both files changed in the copy, the sample left as it was.
    form = summary["install-form"]
    assert sorted(form["changed"]) == ["index.html", "scripts.js"] and form["printed"] == []
    patched = tmp_path / "install-form"
    assert form["base_path"] == str(patched)
    assert 'id="sorvane_container"' in (patched / "index.html").read_text()
    assert "function toggleSorvaneOptions()" in (patched / "scripts.js").read_text()
    assert {p.name: p.read_bytes() for p in (ROOT / "host_sim" / "frontend").iterdir()} == frontend

    # Every path the summary names exists.
    written = lines[lines.index(f"written to {tmp_path.resolve()}:") + 1 :]
    assert len(written) == 10 and all(Path(line.split()[-1]).exists() for line in written)
