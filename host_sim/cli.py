"""python -m host_sim: the two modules against the simulated host.

Subcommands: estimate, search, play, install-form, serve. Without one, the
first four run with representative values and a summary says where
everything was written; serve runs until Ctrl-C. --modules and --out may come
before or after the subcommand.

Exit status: 0 done, 1 a failure (no build, a session the table stopped, ...),
2 a bad argument, 130 interrupted with Ctrl-C.
"""

import argparse
import contextlib
import json
import sys
import time
from pathlib import Path

from host_sim import engine, odds, serve, story
from host_sim.engine import FRONTEND, CommandError, load_engine, patch_copy
from host_sim.money import check_limits
from host_sim.options import DEMO, Parents, choice, common, positive
from host_sim.progress import Progress
from host_sim.session import play_live
from host_sim.table import TableError

__all__ = ["FRONTEND", "INTERRUPTED", "build_parser", "check_arguments", "main"]

INTERRUPTED = 130  # the shells' status for a command ended by Ctrl-C (128 + SIGINT)


# ---- arguments --------------------------------------------------------------------------
def build_parser():
    parser = argparse.ArgumentParser(
        prog="python -m host_sim",
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        parents=[common(top=True)],
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    parser.commands = {}
    shared = Parents()

    def command(name, *groups, **kw):
        p = parser.commands[name] = sub.add_parser(name, parents=[shared.common, *groups], **kw)
        return p

    command(
        "estimate",
        shared.base_unit,
        shared.money,
        shared.live_limit,
        help="share of 10000 simulated sessions that reach the goal",
    )

    p = command(
        "search",
        shared.money,
        shared.place,
        shared.live_limit,
        help="the host's base unit with the best estimate",
    )
    p.add_argument(
        "--candidates",
        nargs="+",
        type=positive,
        metavar="UNIT",
        help="base units the host offers, each greater than 0 "
        "(default: the table's, 0.1 0.2 0.5 1 2 5 10 25)",
    )

    p = command(
        "play",
        shared.base_unit,
        shared.money,
        shared.place,
        shared.table,
        help="one live session on the virtual table",
    )
    p.add_argument(
        "--bet",
        choices=("dozens", "columns"),
        default=DEMO["bet"],
        help="bet on two dozens or on two columns (default: %(default)s)",
    )
    p.add_argument(
        "--on",
        nargs=2,
        type=choice,
        default=list(DEMO["on"]),
        metavar=("FIRST", "SECOND"),
        help="which two dozens or columns, 1 to 3 (default: 1 3)",
    )
    p.add_argument(
        "--live-stats",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="feed the live chart and write it as SVG (liveStats; default: on)",
    )

    command("install-form", shared.frontend, help="patch a copy of the sample host front end")

    command(
        "serve",
        shared.host_table,
        shared.place,
        shared.table,
        shared.frontend,
        help="the patched page on 127.0.0.1, playing live sessions on the virtual table",
    )
    return parser


def check_arguments(parser, args):
    """Values the table cannot take end with the subcommand's usage (exit status 2)."""
    if args.command in ("estimate", "search", "play"):
        check_money(parser.commands[args.command], args)
        if args.table_limit <= 0:
            parser.commands[args.command].error("--table-limit must be greater than 0")
    elif args.command == "serve":
        check_table(parser.commands["serve"], args)


def check_table(parser, args):
    if args.table_limit <= 0:
        parser.error("--table-limit must be greater than 0")
    if args.light_seconds < 0:
        parser.error("--light-seconds must not be negative")


def check_money(parser, args):
    base_unit = getattr(args, "base_unit", None)
    if base_unit is not None:
        if base_unit <= 0:
            parser.error("--base-unit must be greater than 0")
        cents = base_unit * 100
        if args.command == "play" and (abs(cents - round(cents)) > 1e-9 or round(cents) % 10):
            parser.error("--base-unit must be a multiple of 0.10, the table's smallest chip")
    check_limits(parser, args)
    if args.command == "play":
        if args.on[0] == args.on[1]:
            parser.error("--on needs two different dozens or columns")
        check_table(parser, args)


# ---- the subcommands ----------------------------------------------------------------------
def exact_summary(estimate, exact):
    """What summary.json keeps of an estimate's exact odds."""
    return {
        "exact": exact.percentage,
        "method": exact.method,
        "note": exact.note,
        "sd": odds.sampling_sd(
            exact.probability if exact.probability is not None else estimate / 100
        ),
        "distance_sd": odds.distance(estimate, exact),
    }


def expected_summary(expected):
    """What summary.json keeps of a session's exact expected result."""
    return {
        "percentage": expected.percentage,
        "final_balance": expected.final_balance,
        "net": expected.net,
        "spins": expected.spins,
        "table_seconds": expected.table_seconds,
        "method": expected.method,
        "note": expected.note,
    }


def distance_text(estimate, exact):
    d = odds.distance(estimate, exact)
    if d is None:
        return ""
    return f"{d + 0.0 if round(d, 2) else 0.0:+.2f} sd from the exact value; "  # no "-0.00"


@contextlib.contextmanager
def sessions_observed(Sorvane, answers):
    """Sorvane_Simulator wrapped while the block runs: each session's answer is appended to
    `answers` (the estimate and the search call it through the module at every session)."""
    simulator = Sorvane.Sorvane_Simulator

    def observed(base_unit, initial_balance, goal, max_loss):
        answer = simulator(base_unit, initial_balance, goal, max_loss)
        answers.append(answer == "yes")
        return answer

    Sorvane.Sorvane_Simulator = observed
    try:
        yield answers
    finally:
        Sorvane.Sorvane_Simulator = simulator


def progress(label, sessions, Sorvane, expected_spins):
    """The progress line on stderr, when that is a terminal, for a call of `sessions` sessions
    that is expected to play `expected_spins` spins (None where that is not known); the
    count comes from the module itself."""
    return Progress(label, sessions, expected_spins, sys.stderr, Sorvane._progress)


def expected_spins(figures):
    """The spins that odds.SESSIONS sessions of each of these exact figures are expected to
    play in all, or None where one has no figure."""
    if any(f.spins is None for f in figures):
        return None
    return odds.SESSIONS * sum(f.spins for f in figures)


def run_estimate(args, out):
    t = time.perf_counter()
    Sorvane = load_engine(args.modules)
    import Percentages

    Percentages.seed(args.seed)
    expected = odds.expected_result(args.base_unit, args.bankroll, args.goal, args.max_loss)
    engine_t = time.perf_counter()
    with progress("estimate", odds.SESSIONS, Sorvane, expected_spins([expected])):
        pct = Sorvane.Sorvane_Percentage(args.base_unit, args.bankroll, args.goal, args.max_loss)
    engine_took = time.perf_counter() - engine_t
    exact = odds.exact_odds(args.base_unit, args.bankroll, args.goal, args.max_loss)
    live = odds.expected_result(
        args.base_unit, args.bankroll, args.goal, args.max_loss, table_limit=args.table_limit
    )
    took = time.perf_counter() - t  # the command's, with the exact figures
    print(
        f"estimate: {odds.describe(pct, exact)} of 10000 simulated sessions reach the goal "
        f"(base unit {args.base_unit}, bankroll {args.bankroll}, goal {args.goal}, "
        f"loss limit {args.max_loss}; {took:.2f} s)"
    )
    print(f"  {distance_text(pct, exact)}exact odds: {exact.method} ({exact.note})")
    print(f"  {odds.SIMULATOR_RULES}: {rules_text(args.base_unit, args, expected, None)}")
    print(
        f"  {odds.live_rules(args.table_limit)}: {rules_text(args.base_unit, args, live, args.table_limit)}"
    )
    return {
        "base_unit": args.base_unit,
        "bankroll": args.bankroll,
        "goal": args.goal,
        "max_loss": args.max_loss,
        "seed": args.seed,
        "percentage": pct,
        "seconds": round(took, 3),
        "engine_seconds": round(engine_took, 3),
        **exact_summary(pct, exact),
        "expected": expected_summary(expected),
        "table_limit": args.table_limit,
        "live": expected_summary(live),
    }


def rules_text(unit, args, figure, table_limit):
    """'exact odds 46.40 %, expected final balance ...' under one rule set (the live rules
    with a table limit, else the simulator's), and why no bet is placed where none is."""
    refused = odds.first_bet_refused(unit, args.bankroll, args.goal, args.max_loss, table_limit)
    if figure.probability is None:
        return odds.describe_expected(figure)
    text = f"exact odds {figure.percentage:.2f} %, {odds.describe_expected(figure)}"
    return text + (f" ({refused})" if refused else "")


def eligible(unit, args):
    return unit <= args.goal and unit <= args.bankroll and unit <= args.max_loss


def run_search(args, out):
    t = time.perf_counter()
    Sorvane = load_engine(args.modules)
    import Percentages
    import Rotamat

    from host_sim.chart import render_odds, render_rules

    Percentages.seed(args.seed)
    if args.candidates:
        Rotamat.base_units = list(args.candidates)
    candidates = Rotamat.get_base_units(args.casino, args.table, args.currency)
    exacts = [
        odds.exact_odds(candidate, args.bankroll, args.goal, args.max_loss)
        for candidate in candidates
    ]
    figures = odds.candidates(candidates, args.bankroll, args.goal, args.max_loss, args.table_limit)
    # The search calls Sorvane_Simulator through the module at every session, so a
    # wrapper there sees every candidate's sessions, 10000 in a row for each: the
    # candidates' own estimates, which the module does not return.
    answers = []
    sessions = odds.SESSIONS * sum(eligible(unit, args) for unit in candidates)
    spins = expected_spins([figure.simulator for figure in figures if figure.eligible])
    engine_t = time.perf_counter()
    with sessions_observed(Sorvane, answers), progress("search", sessions, Sorvane, spins):
        unit, pct = Sorvane.Sorvane_Optimal_Base_Unit(
            args.casino, args.table, args.currency, args.bankroll, args.goal, args.max_loss
        )
    engine_took = time.perf_counter() - engine_t
    took = time.perf_counter() - t  # the command's, with every exact figure
    print(
        f"search: best base unit {unit} with {pct} % among {candidates} "
        f"(bankroll {args.bankroll}, goal {args.goal}, loss limit {args.max_loss}; {took:.2f} s)"
    )
    rows, chunks = [], iter(range(0, len(answers), odds.SESSIONS))
    pick = None
    live_label = odds.live_rules(args.table_limit)
    for i, (candidate, exact) in enumerate(zip(candidates, exacts, strict=True)):
        row = {
            "label": candidate,
            "eligible": eligible(candidate, args),
            "exact": exact.percentage,
            "method": exact.method,
            "note": exact.note,
        }
        if row["eligible"]:
            start = next(chunks)
            row["estimate"] = round(
                sum(answers[start : start + odds.SESSIONS]) * 100 / odds.SESSIONS, 2
            )
            row.update(
                sd=exact_summary(row["estimate"], exact)["sd"],
                distance_sd=odds.distance(row["estimate"], exact),
            )
            text = (
                f"{odds.describe(row['estimate'], exact)}, {distance_text(row['estimate'], exact)}"
            )
            if exact.method == "closed form" and exact.states:
                text += f"closed form, checked over {exact.states} cycle starts with the simulator's rounding"
            elif exact.method == "states":
                text += f"over {exact.states} cycle starts with the simulator's rounding"
            else:
                text += exact.method
        else:
            row.update(estimate=0.0, sd=0.0, distance_sd=None)
            text = "not eligible: 0.0 % by the search's rule, not simulated"
        if pick is None and row["estimate"] == pct and candidate == unit:
            pick = i
        row["picked"] = False
        rows.append(row)
        print(f"  base unit {candidate!s:<6} {text}")
        if row["eligible"]:
            expected = figures[i].simulator
            row["expected"] = expected_summary(expected)
            print(f"  {'':<16} {odds.SIMULATOR_RULES}: {odds.describe_expected(expected)}")
        row["live"] = expected_summary(figures[i].live)
        print(
            f"  {'':<16} {live_label}: {rules_text(candidate, args, figures[i].live, args.table_limit)}"
        )
    if pick is None:
        raise CommandError(f"the search's answer {unit}, {pct} % matches no candidate's sessions")
    rows[pick]["picked"] = True
    verdict = best_verdict(rows, pick)
    print(f"  {verdict['text']}")
    live = live_verdict(figures, pick, args.table_limit)
    for line in live["lines"]:
        print(f"  {line}")
    rules_chart = out / "search-rules.svg"
    rules_chart.write_text(
        render_rules(
            f"Exact figures of both rule sets: bankroll {args.bankroll}, goal {args.goal}, "
            f"loss limit {args.max_loss}",
            figures,
            pick,
            live_label,
        ),
        encoding="utf-8",
    )
    chart = out / "search-odds.svg"
    chart.write_text(
        render_odds(
            f"Base-unit search: bankroll {args.bankroll}, goal {args.goal}, "
            f"loss limit {args.max_loss}",
            rows,
        ),
        encoding="utf-8",
    )
    print(f"  chart: {chart}")
    print(f"  chart of both rule sets: {rules_chart}")
    return {
        "candidates": candidates,
        "base_unit": unit,
        "percentage": pct,
        "seed": args.seed,
        "seconds": round(took, 3),
        "engine_seconds": round(engine_took, 3),
        "rows": rows,
        "exact_best": verdict["exact_best"],
        "best_exact": verdict["best"],
        "chart": str(chart),
        "table_limit": args.table_limit,
        "simulator_best": live["simulator_best"],
        "live_best": live["live_best"],
        "pick_is_live_best": live["pick_is_live_best"],
        "rules_chart": str(rules_chart),
    }


def live_verdict(figures, pick, table_limit):
    """The best base unit by exact odds under each rule set, and whether the module's pick
    is the live one, in plain lines with both figures."""
    sim, live = odds.best(figures, "simulator"), odds.best(figures, "live")
    picked = figures[pick]
    found = {
        "simulator_best": None if sim is None else sim.base_unit,
        "live_best": None if live is None else live.base_unit,
        "pick_is_live_best": None,
    }
    if sim is None or live is None:
        found["lines"] = [
            "no exact figure for every eligible candidate: cannot name the best under both rules"
        ]
        return found
    found["lines"] = [
        (
            f"best base unit by exact odds: {sim.base_unit} ({sim.simulator.percentage:.2f} %) under "
            f"the {odds.SIMULATOR_RULES}, {live.base_unit} ({live.live.percentage:.2f} %) in a "
            f"live session at table limit {table_limit:g}"
            + ("" if all(f.eligible for f in figures) else ", among the eligible candidates")
        )
    ]
    if picked.live.probability >= live.live.probability - 1e-12:
        found["pick_is_live_best"] = True
        found["lines"].append(
            f"the module's pick, base unit {picked.base_unit}, is also the live best: "
            f"{picked.live.percentage:.2f} % in a live session at table limit {table_limit:g}"
        )
    else:
        found["pick_is_live_best"] = False
        found["lines"].append(
            f"the module's pick, base unit {picked.base_unit}, is not the live best: at table "
            f"limit {table_limit:g} a live session with base unit {picked.base_unit} reaches "
            f"the goal with {picked.live.percentage:.2f} %, one with base unit "
            f"{live.base_unit} with {live.live.percentage:.2f} %"
        )
    return found


def best_verdict(rows, pick):
    """Whether the picked row has the highest exact odds (ineligible rows count as 0)."""
    unknown = [r["label"] for r in rows if r["eligible"] and r["exact"] is None]
    if unknown:
        return {
            "exact_best": None,
            "best": None,
            "text": f"no exact figure for base unit {', '.join(map(str, unknown))}: "
            "cannot say whether the pick is the exact best",
        }
    values = [r["exact"] if r["eligible"] else 0.0 for r in rows]
    best = max(values)
    first = values.index(best)
    picked = rows[pick]
    if values[pick] >= best - 1e-9:
        return {
            "exact_best": True,
            "best": picked["label"],
            "text": f"the pick, base unit {picked['label']}, is the exact best under the "
            f"{odds.SIMULATOR_RULES} ({values[pick]:.2f} %)",
        }
    return {
        "exact_best": False,
        "best": rows[first]["label"],
        "text": f"the pick, base unit {picked['label']}, is not the exact best under the "
        f"{odds.SIMULATOR_RULES}: base unit "
        f"{rows[first]['label']} has {best:.2f} % (the pick {values[pick]:.2f} %)",
    }


def run_play(args, out):
    Sorvane = load_engine(args.modules)
    import Live_Graph
    import Rotamat

    from host_sim.clock import VirtualClock
    from host_sim.table import VirtualTable

    folder = out / "play"
    clock = VirtualClock()
    option = "Sorvane Dozens" if args.bet == "dozens" else "Sorvane Columns"
    first, second = args.on
    table = VirtualTable(
        clock,
        folder,
        casino=args.casino,
        table=args.table,
        bankroll=args.bankroll,
        dozen_limit=args.table_limit,
        seed=args.seed,
        light_seconds=args.light_seconds,
        session={"max_loss": args.max_loss, "bet": f"{option} {first} and {second}"},
    )
    print(
        f"play: {option} {first} and {second}, base unit {args.base_unit}, bankroll {args.bankroll}, "
        f"goal {args.goal}, loss limit {args.max_loss}, table limit {args.table_limit}, seed {args.seed}"
    )
    t = time.perf_counter()
    try:
        played = play_live(
            Sorvane,
            table,
            clock,
            rotamat=Rotamat,
            live_graph=Live_Graph,
            currency=args.currency,
            base_unit=args.base_unit,
            bankroll=args.bankroll,
            goal=args.goal,
            max_loss=args.max_loss,
            bets=[option, first, second],
            to=args.to,
            host_version=args.host_version,
            live_stats=args.live_stats,
        )
    except TableError as e:
        raise CommandError(f"the table stopped the session: {e}") from None
    except Exception as e:  # noqa: BLE001 - any failure is the command's one-line message
        raise CommandError(f"the session failed: {type(e).__name__}: {e}") from None
    took = time.perf_counter() - t
    summary = played.summary
    if summary is None:
        raise CommandError("the session returned without saving its summary record")
    result, balance, total_time = summary.result, summary.balance, summary.total_time
    charts = played.chart_files
    why = table.outcome["reason"]
    print(
        "outcome: "
        + story.outcome_line(result, balance, args.bankroll, table.spins_played, total_time, why)
        + f" ({took:.2f} s)"
    )
    return {
        "option": option,
        "first": first,
        "second": second,
        "base_unit": args.base_unit,
        "bankroll": args.bankroll,
        "goal": args.goal,
        "max_loss": args.max_loss,
        "seed": args.seed,
        "result": result,
        "reason": why,
        "balance": balance,
        "spins": table.spins_played,
        "total_time": total_time,
        "speech": table.spoken,
        "muted": table.muted,
        "files": {
            "series": str(folder / "series.txt"),
            "records": str(folder / "records.csv"),
            "report": str(table.emails[-1]) if table.emails else None,
            "chart": str(charts[-1]) if charts else None,
            "table_log": str(folder / "table.log"),
        },
        "seconds": round(took, 3),
    }


def run_install_form(args, out):
    source = Path(args.frontend)
    done = patch_copy(source, out / "install-form", args.modules)
    patcher, copy, lines, changes = (
        done["patcher"],
        done["module"],
        done["printed"],
        done["changed"],
    )
    print(f"install-form: imported {copy.name} beside a copy of {source}")
    print(f"  base_path = {patcher.base_path}")
    for line in lines:
        print(f"  the patcher printed: {line}")
    for name in done["files"]:
        c = changes.get(name)
        print(
            f"  {name}: " + (f"changed, +{c['added']} -{c['removed']} lines" if c else "unchanged")
        )
    diff_path = out / "install-form.diff"
    diff_path.write_text(done["diff"], encoding="utf-8")
    return {
        "folder": str(done["folder"]),
        "module": str(copy),
        "base_path": patcher.base_path,
        "changed": changes,
        "unchanged": done["unchanged"],
        "printed": lines,
        "diff": str(diff_path),
    }


def run_serve(args, out):
    return serve.run_serve(args, out)


COMMANDS = {
    "estimate": run_estimate,
    "search": run_search,
    "play": run_play,
    "install-form": run_install_form,
}
COMMANDS_ALONE = {"serve": run_serve}  # not part of the default run


def run_all(parser, args, out):
    """The default run: every subcommand with the demo values, then where it all went."""
    results = {}
    for name in COMMANDS:
        sub = parser.parse_args(
            ["--modules", args.modules, "--out", args.out, name]
            + (["--light-seconds", str(DEMO["light_seconds"])] if name == "play" else [])
        )
        check_arguments(parser, sub)
        print(f"=== {name}")
        results[name] = COMMANDS[name](sub, out)
    summary = out / "summary.json"
    summary.write_text(json.dumps(results, indent=2) + "\n", encoding="utf-8")
    play, form = results["play"], results["install-form"]
    print("=== summary")
    est, found = results["estimate"], results["search"]
    exact = "no exact figure" if est["exact"] is None else f"exact {est['exact']:.2f} %"
    print(
        f"estimate      {est['percentage']} % reach the goal with base unit {est['base_unit']} "
        f"({exact}, sampling sd {est['sd']:.2f} pt)"
    )
    expected = est["expected"]
    if expected["final_balance"] is not None:
        print(
            f"expected      per simulated session: final balance {expected['final_balance']:.2f} "
            f"({expected['net']:+.2f}) after {expected['spins']:.1f} spins"
        )
    live = est["live"]
    if live["final_balance"] is not None:
        print(
            f"live          per live session at table limit {est['table_limit']:g}: exact odds "
            f"{live['percentage']:.2f} %, final balance {live['final_balance']:.2f} "
            f"({live['net']:+.2f}) after {live['spins']:.1f} spins"
        )
    verdict = {
        True: "the exact best",
        False: f"not the exact best ({found['best_exact']} is)",
        None: "exact best unknown",
    }[found["exact_best"]]
    print(f"search        best base unit {found['base_unit']} ({found['percentage']} %; {verdict})")
    if found["live_best"] is not None:
        live = next(r for r in found["rows"] if r["label"] == found["live_best"])
        print(
            f"live best     base unit {found['live_best']} ({live['live']['percentage']:.2f} % in a "
            f"live session at table limit {found['table_limit']:g}; the module's pick "
            f"{'is' if found['pick_is_live_best'] else 'is not'} it)"
        )
    print(
        f"play          {play['result']}, final balance {play['balance']} after {play['spins']} spins "
        f"({play['total_time']} of table time): {play['reason']}"
    )
    print(f"install-form  changed {', '.join(sorted(form['changed'])) or 'nothing'}")
    print(f"written to {out.resolve()}:")
    for label, path in [
        ("saved series", play["files"]["series"]),
        ("summary records", play["files"]["records"]),
        ("report (.eml)", play["files"]["report"]),
        ("chart (SVG)", play["files"]["chart"]),
        ("table log", play["files"]["table_log"]),
        ("patched front end", form["folder"]),
        ("front-end diff", form["diff"]),
        ("search chart (SVG)", found["chart"]),
        ("rules chart (SVG)", found["rules_chart"]),
        ("this summary", str(summary)),
    ]:
        print(f"  {label:<18} {path}")
    return results


def main(argv=None):
    engine.command_line[:] = sys.argv[1:] if argv is None else argv
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        check_arguments(parser, args)
        out = Path(args.out)
        out.mkdir(parents=True, exist_ok=True)
        if args.command is None:
            run_all(parser, args, out)
        else:
            {**COMMANDS, **COMMANDS_ALONE}[args.command](args, out)
    except (CommandError, TableError, OSError) as e:
        print(f"python -m host_sim: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("python -m host_sim: interrupted (Ctrl-C)", file=sys.stderr)
        return INTERRUPTED
    return 0
