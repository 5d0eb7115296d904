"""Benchmark of the estimate, the base-unit search and the live session of the native module.

Usage: python -m bench.bench_estimate [--module-dir DIR] [--instructions | --no-instructions]
       [--record FILE] [--rounds N]
       [pyperf options: --fast, --rigorous, -p PROCESSES, -n VALUES, -l LOOPS, -o FILE.json ...]

Times with pyperf (worker processes one after another, pinned to one CPU) and measures:

1. host wheel: Sorvane_Percentage(1, 100, 10, 50) with the simulated host's spin_wheel,
   against n bare wheel calls from a C loop (the probe module's call_no_args, which calls
   the wheel as the engine does), n being the number of wheel calls that estimate makes
   (counted beforehand with the same seed);
2. nearly free wheel (the bound __next__ of an itertools.cycle over a fixed pseudo-random
   pocket sequence): the engine's own cost per spin, (estimate time - bare-loop time) / n,
   at each point of a grid of base units, bankrolls and goals;
3. the estimate at (1, 100, 10, 50) against the pure-Python implementation of
   bench/pure_python.py, on the free wheel and on the realistic wheel, a module-level
   function drawing randint(0, 36);
4. a search over 8 eligible candidates against the sum of their 8 estimates, both drawing
   the same wheel sequence;
5. the live session's instructions per spin on a free host against its plain-Python twin
   (bench/live_session_twin.py).

With valgrind's callgrind (bench/count_instructions.py), which counts instructions that do
not move with the machine's load, each engine row also has a row of the engine's own
instructions per spin, (call - as many bare wheel calls) / n, on that row's wheel (rows 1
to 4), or of the live session's whole count per spin (row 5), against today's count x 1.1
(INSTRUCTIONS_TODAY): a 20 % slower engine misses them on any machine. Without valgrind,
with --no-instructions or for a Python version without counts, those rows say "not
measured" and why.

The workloads take turns in rounds of one pyperf worker process each (-p or --rounds sets
the number of rounds); each ratio or difference is the median over the rounds of the one
within a round. Prints one row per measurement with its value, ratio and target from one
run, rounded; --record FILE writes each row with its inputs, its unrounded values, the
formula of its figure, the figure, the target and the verdict (JSON, bench/rows.py). Exits 1
when a target is missed, 2 when the run cannot give its rows. Times are the thread's CPU
time by default (--clock wall for the wall clock). Progress lines of the module go to a
string buffer while timing.
"""

import argparse
import contextlib
import gc
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pyperf

from bench import rows, workloads
from bench.workloads import CANDIDATES, GRID, LIVE_SESSIONS, MAIN, point_name

ENGINE_COST_NS = 40
# Each engine row's instructions per spin as counted today (a Release build), by the
# Python version the build is for: the engine's own, (call - as many bare wheel calls) /
# spins, of the estimate on each wheel and grid point and of the search; the live session's
# whole count per spin on the free host. The targets are these x 1.1: the counts repeat to
# about 0.4 % between processes, and a 20 % slower engine misses them.
INSTRUCTIONS_TODAY = {
    "3.12": {
        "host (1, 100, 10, 50)": 115.6,
        "randint (1, 100, 10, 50)": 115.2,
        "free (0.1, 100, 10, 50)": 135.4,
        "free (0.1, 100, 100, 50)": 138.4,
        "free (0.1, 1000, 10, 500)": 138.7,
        "free (0.1, 10000, 10, 5000)": 138.6,
        "free (1, 100, 10, 50)": 115.3,
        "free (1, 100, 1000, 50)": 102.2,
        "free (1, 1000, 100, 500)": 99.9,
        "free (1, 10000, 10, 5000)": 111.6,
        "free (1, 10000, 100, 5000)": 99.6,
        "free (5, 100, 10, 50)": 180.4,
        "free (5, 1000, 100, 500)": 106.1,
        "free (5, 10000, 1000, 5000)": 99.0,
        "search (1, 100, 10, 50)": 145.9,
        "live (1, 10000, 1000, 5000)": 29323,
        "live (0.1, 1000, 100, 500)": 30302,
    },
    "3.13": {
        "host (1, 100, 10, 50)": 115.7,
        "randint (1, 100, 10, 50)": 115.2,
        "free (0.1, 100, 10, 50)": 133.2,
        "free (0.1, 100, 100, 50)": 138.4,
        "free (0.1, 1000, 10, 500)": 138.7,
        "free (0.1, 10000, 10, 5000)": 138.6,
        "free (1, 100, 10, 50)": 115.3,
        "free (1, 100, 1000, 50)": 102.2,
        "free (1, 1000, 100, 500)": 99.9,
        "free (1, 10000, 10, 5000)": 111.6,
        "free (1, 10000, 100, 5000)": 99.6,
        "free (5, 100, 10, 50)": 180.4,
        "free (5, 1000, 100, 500)": 106.1,
        "free (5, 10000, 1000, 5000)": 99.0,
        "search (1, 100, 10, 50)": 146.0,
        "live (1, 10000, 1000, 5000)": 29091,
        "live (0.1, 1000, 100, 500)": 30139,
    },
}
INSTRUCTION_MARGIN = 1.1
INSTRUCTION_TARGETS = {
    version: {label: round(count * INSTRUCTION_MARGIN, 1) for label, count in today.items()}
    for version, today in INSTRUCTIONS_TODAY.items()
}
DEFAULT_PROCESSES = 6
CLOCKS = {
    "thread": (time.thread_time, "thread CPU time"),
    "wall": (time.perf_counter, "wall clock"),
}


def add_arguments(parser):
    parser.add_argument(
        "--module-dir",
        default=workloads.default_module_dir(),
        help="folder holding the built Sorvane module (default: $SORVANE_MODULE_DIR or "
        "build/py3.12/modules); the probe module is looked for in ../test_modules",
    )
    parser.add_argument(
        "--probe-dir", default=None, help="folder holding the _sorvane_probe module"
    )
    parser.add_argument(
        "--clock",
        choices=sorted(CLOCKS),
        default="thread",
        help="thread: the thread's CPU time, which leaves out the time other processes "
        "have the CPU (default); wall: the wall clock",
    )
    parser.add_argument(
        "--instructions",
        action="store_true",
        help="count instructions (callgrind) at every grid point, not only "
        "at the first point of each base unit",
    )
    parser.add_argument(
        "--no-instructions", action="store_true", help="count no instructions (no callgrind run)"
    )
    parser.add_argument(
        "--short-grid", action="store_true", help="time only the first grid point of each base unit"
    )
    parser.add_argument(
        "--record",
        default=None,
        metavar="FILE",
        help="write every row, with its unrounded values, figure, target and verdict, to FILE "
        "(JSON)",
    )
    parser.add_argument("--counts", default=None, help=argparse.SUPPRESS)
    parser.add_argument(
        "--rounds",
        type=int,
        default=None,
        help="rounds of one worker process per workload (default: -p, which then is 1)",
    )


def fail(message):
    """A run that cannot give its rows: exit status 2 (1 is a missed target)."""
    print(f"bench_estimate.py: {message}", file=sys.stderr)
    sys.exit(2)


def idlest_cpu(interval=0.3):
    """The CPU of this process's set that was idle the most over `interval` seconds
    (Linux's /proc/stat), else the last one of the set; None where affinity is not
    available."""
    if not hasattr(os, "sched_getaffinity"):
        return None
    allowed = sorted(os.sched_getaffinity(0))

    def idle_times():
        times = {}
        with open("/proc/stat") as stat:
            for line in stat:
                name, *fields = line.split()
                if name.startswith("cpu") and name[3:].isdigit():
                    times[int(name[3:])] = int(fields[3]) + int(fields[4])  # idle + iowait
        return times

    try:
        before = idle_times()
        time.sleep(interval)
        after = idle_times()
        return max(allowed, key=lambda cpu: (after[cpu] - before[cpu], cpu))
    except (OSError, KeyError, ValueError, IndexError):
        return allowed[-1]


def grid(args):
    if not args.short_grid:
        return GRID
    first = {}
    for point in GRID:
        first.setdefault(point[0], point)
    return tuple(first.values())


def forward_arguments(cmd, args):
    """The arguments of this script that a worker process needs."""
    cmd.extend(
        [
            "--module-dir",
            args.module_dir,
            "--clock",
            args.clock,
            "--counts",
            args.counts,
            "--rounds",
            str(args.rounds),
        ]
    )
    if args.probe_dir:
        cmd.extend(["--probe-dir", args.probe_dir])
    if args.short_grid:
        cmd.append("--short-grid")


def timer(clock, setup, call):
    """A pyperf time function: the time of `loops` calls of call(*setup()), set-up not
    counted, with the collector off during each call as timeit has it."""

    def time_func(loops):
        total = 0.0
        with workloads.quiet():
            gc.collect()
            for _ in range(loops):
                args = setup()
                gc.disable()
                try:
                    start = clock()
                    call(*args)
                    total += clock() - start
                finally:
                    gc.enable()
        return total

    return time_func


def count(modules, points):
    """Wheel calls of every timed estimate and of the search, counted once in the main
    process; and the check that the native estimate and the plain-Python one agree at the
    main point on each wheel."""
    wheels = workloads.Wheels(modules.Percentages)
    sorvane = modules.Sorvane
    estimate = sorvane.Sorvane_Percentage
    counts = {}
    for label, install in (
        ("host", wheels.host),
        ("free", wheels.free),
        ("randint", wheels.randint),
    ):
        n, native = wheels.count_calls(install, estimate, *MAIN)
        n_pure, expected = wheels.count_calls(
            install, modules.pure_python.Sorvane_Percentage, *MAIN
        )
        if (n, native) != (n_pure, expected):
            fail(
                f"{label} wheel: native ({n} calls, {native}) differs from pure Python "
                f"({n_pure} calls, {expected})"
            )
        counts[label] = n
    for point in points:
        counts[point_name(point)], _ = wheels.count_calls(wheels.free, estimate, *point)
    with workloads.base_units(sorvane, CANDIDATES):
        counts["search"], _ = wheels.count_calls(wheels.host, workloads.search, sorvane, MAIN)
    return counts


def counted_points(points, every_point):
    """The grid points whose instructions are counted: every one, or the first of each
    base unit."""
    if every_point:
        return list(points)
    first = {}
    for point in points:
        first.setdefault(point[0], point)
    return list(first.values())


def instruction_jobs(points, counts, every_point):
    """The callgrind jobs: for each engine row, the call and as many bare wheel calls from
    the probe's C loop on the same wheel; and each live session, native and twin."""
    main = point_name(MAIN)
    wheel_points = [("host", MAIN, counts["host"]), ("randint", MAIN, counts["randint"])]
    wheel_points += [
        ("free", p, counts[point_name(p)]) for p in counted_points(points, every_point)
    ]
    jobs = []
    for wheel, point, n in wheel_points:
        name = f"{wheel} {point_name(point)}"
        jobs.append(
            {"label": f"estimate {name}", "kind": "estimate", "wheel": wheel, "point": point}
        )
        jobs.append(
            {"label": f"bare {name}", "kind": "bare", "wheel": wheel, "point": point, "n": n}
        )
    jobs.append({"label": f"search {main}", "kind": "search", "wheel": "host", "point": MAIN})
    jobs.append(
        {
            "label": f"bare search {main}",
            "kind": "bare",
            "wheel": "host",
            "point": MAIN,
            "n": counts["search"],
        }
    )
    for point in LIVE_SESSIONS:
        for which in ("native", "twin"):
            jobs.append(
                {
                    "label": f"live-{which} {point_name(point)}",
                    "kind": f"live-{which}",
                    "point": point,
                }
            )
    return jobs


REQUEST = "desc: Trigger: Client Request: "  # callgrind's header line of a requested dump


def count_instructions(args, jobs):
    """{label: instructions} of each job, from one process under callgrind; None when
    valgrind is missing."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    with tempfile.TemporaryDirectory(prefix="sorvane-callgrind-") as folder:
        spec = Path(folder, "jobs.json")
        spec.write_text(
            json.dumps({"module_dir": args.module_dir, "probe_dir": args.probe_dir, "jobs": jobs})
        )
        out = Path(folder, "cg.out")
        command = [
            valgrind,
            "--tool=callgrind",
            "--instr-atstart=no",
            f"--callgrind-out-file={out}",
            sys.executable,
            "-m",
            "bench.count_instructions",
            str(spec),
        ]
        env = dict(os.environ, PYTHONHASHSEED="0")
        done = subprocess.run(
            command,
            env=env,
            cwd=workloads.ROOT,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        if done.returncode != 0:
            fail(f"callgrind run failed ({done.returncode}):\n{done.stderr[-3000:]}")
        counted = {}
        for dump in Path(folder).glob("cg.out.*"):
            label = total = None
            for line in dump.read_text().splitlines():
                if line.startswith(REQUEST):
                    label = line[len(REQUEST) :]
                elif line.startswith("totals: "):
                    total = int(line.split()[1])
            if label is not None and total is not None:
                counted[label] = total
    missing = [job["label"] for job in jobs if job["label"] not in counted]
    if missing:
        fail(f"callgrind run gave no counts for {missing}")
    return counted


def main():
    runner = pyperf.Runner(
        processes=DEFAULT_PROCESSES,
        add_cmdline_args=forward_arguments,
        program_args=("-m", "bench.bench_estimate"),
    )
    add_arguments(runner.argparser)
    args = runner.parse_args()
    clock, clock_name = CLOCKS[args.clock]
    if args.affinity is None and not args.worker:
        cpu = idlest_cpu()  # one CPU for every worker, passed on to them by pyperf
        args.affinity = None if cpu is None else str(cpu)
    runner.metadata["bench_clock"] = clock_name

    modules = workloads.load(args.module_dir, args.probe_dir)
    points = grid(args)
    if args.counts is None:
        args.counts = json.dumps(count(modules, points))
    counts = json.loads(args.counts)
    wheels = workloads.Wheels(modules.Percentages)
    sorvane, probe = modules.Sorvane, modules.probe
    estimate = sorvane.Sorvane_Percentage
    pure = modules.pure_python.Sorvane_Percentage

    def host():
        wheels.host()
        return ()

    def free():
        wheels.free()
        return ()

    def randint():
        wheels.randint()
        return ()

    def in_search(call):
        with workloads.base_units(sorvane, CANDIDATES):
            return call()

    n_host = counts["host"]
    plan = [  # (name, set-up, call)
        ("host estimate", host, lambda: estimate(*MAIN)),
        ("host bare", lambda: (wheels.host(),), lambda wheel: probe.call_no_args(wheel, n_host)),
        ("randint estimate", randint, lambda: estimate(*MAIN)),
        ("randint pure", randint, lambda: pure(*MAIN)),
    ]
    for point in points:
        name = point_name(point)
        n = counts[name]
        plan.append((f"free estimate {name}", free, lambda point=point: estimate(*point)))
        plan.append(
            (
                f"free bare {name}",
                lambda: (wheels.free(),),
                lambda wheel, n=n: probe.call_no_args(wheel, n),
            )
        )
        if point == MAIN:
            plan.append(("free pure", free, lambda: pure(*MAIN)))
    searched = [
        ("search over 8", host, lambda: workloads.search(sorvane, MAIN)),
        ("sum of 8 estimates", host, lambda: workloads.estimates(sorvane, MAIN)),
    ]
    plan += [(name, setup, lambda call=call: in_search(call)) for name, setup, call in searched]

    # pyperf runs the worker processes of one benchmark one after another. On a shared
    # machine the speed of a CPU changes by whole factors from one stretch of seconds to the
    # next, for every workload alike. So the workloads take turns, in `rounds` rounds of one
    # worker process each (the loops calibrated once), and each ratio or difference is the
    # median over the rounds of the ratio or difference within each round, whose two sides
    # ran seconds apart.
    if args.rounds is None:
        args.rounds = args.processes
        args.processes = 1
    user_loops = args.loops
    loops = {}
    by_round = {name: [] for name, _, _ in plan}  # the median of each round's values
    verbose = args.verbose
    for round_number in range(1, args.rounds + 1):
        for name, setup, call in plan:
            if not args.worker:
                args.loops = loops.get(name, user_loops)
            with contextlib.nullcontext() if verbose else contextlib.redirect_stdout(io.StringIO()):
                result = runner.bench_time_func(
                    f"{name} #{round_number}", timer(clock, setup, call)
                )
            if result is not None and not args.worker:
                loops.setdefault(name, result.get_runs()[-1].get_loops())
                by_round[name].append(statistics.median(result.get_values()))
        if not args.worker:
            print(f"round {round_number} of {args.rounds} done", file=sys.stderr, flush=True)
    if args.worker:
        return 0
    if any(not sample for sample in by_round.values()):
        return 0  # --compare-to and the like: pyperf's own output only

    live = workloads.LiveSessions(modules)
    differing = live.traces_differ()
    if differing is not None:
        fail(
            f"live session: the plain-Python twin's host calls differ from the native "
            f"session's in case {differing}"
        )
    instructions, unmeasured = None, "--no-instructions"
    if not args.no_instructions:
        instructions = count_instructions(args, instruction_jobs(points, counts, args.instructions))
        unmeasured = "valgrind is not installed" if instructions is None else None
    version = ".".join(map(str, sys.version_info[:2]))
    instruction_targets = INSTRUCTION_TARGETS.get(version)
    if instructions is not None and instruction_targets is None:
        instructions, unmeasured = None, f"no instruction targets for Python {version}"

    table = rows.Table("bench_estimate")

    def timed(names):
        return {key: by_round[name] for key, name in zip("ab", names, strict=True)}

    def median_ms(name):
        return statistics.median(by_round[name]) * 1e3

    def engine_instructions(row, label, n):
        """The row of the engine's own instructions per spin of the call `label`: (call -
        the same number of bare wheel calls) / spins, against today's count x 1.1."""
        name = f"{row}: engine instructions per spin"
        if instructions is None:
            table.not_measured(name, rows.Target("<= today's x 1.1"), unmeasured)
            return
        target = rows.Target.at_most(instruction_targets[label], " instr")
        call = label if label.startswith("search") else f"estimate {label}"
        values = {"a": instructions[call], "b": instructions[f"bare {label}"]}
        table.add(
            name,
            "(a - b) / spins",
            {"spins": n, "call": label},
            values,
            target,
            lambda figure: f"({values['a']} - {values['b']}) / n = {figure:.1f} instr",
        )

    main = point_name(MAIN)
    n_host = counts["host"]
    table.add(
        f"1 host wheel: estimate / {n_host} bare calls",
        "median of per-round a / b",
        {"point": MAIN, "spins": n_host, "a": "host estimate", "b": "host bare"},
        timed(["host estimate", "host bare"]),
        rows.Target.at_most(1.15),
        lambda figure: (
            f"{median_ms('host estimate'):.2f} ms / {median_ms('host bare'):.2f} ms = {figure:.3f}"
        ),
    )
    engine_instructions("1 host wheel", f"host {main}", n_host)
    counted = {point_name(p) for p in counted_points(points, args.instructions)}
    for point in points:
        name = point_name(point)
        n = counts[name]
        est, bare = f"free estimate {name}", f"free bare {name}"
        label = f"free {name}"

        def shown(figure, est=est, bare=bare, label=label, n=n):
            text = f"({median_ms(est):.2f} - {median_ms(bare):.2f}) ms / n = {figure:.1f} ns"
            if instructions is not None and f"estimate {label}" in instructions:
                per_spin = (instructions[f"estimate {label}"] - instructions[f"bare {label}"]) / n
                text += f", {per_spin:.1f} instr"
            return text

        table.add(
            f"2 free wheel {name}: (estimate - bare) / {n} spins",
            "median of per-round (a - b) / spins, ns",
            {"point": point, "spins": n, "a": est, "b": bare},
            timed([est, bare]),
            rows.Target.at_most(ENGINE_COST_NS, " ns"),
            shown,
        )
    for point in points:
        name = point_name(point)
        if name in counted:
            engine_instructions(f"2 free wheel {name}", f"free {name}", counts[name])
    for wheel, target in (("free", 20), ("randint", 3)):
        est = f"{wheel} estimate {main}" if wheel == "free" else "randint estimate"
        pure_name = f"{wheel} pure"
        table.add(
            f"3 pure Python / native, {wheel} wheel",
            "median of per-round a / b",
            {"point": MAIN, "a": pure_name, "b": est},
            timed([pure_name, est]),
            rows.Target.at_least(target),
            lambda figure, est=est, pure_name=pure_name: (
                f"{median_ms(pure_name):.1f} ms / {median_ms(est):.2f} ms = {figure:.1f}"
            ),
        )
    engine_instructions("3 randint wheel", f"randint {main}", counts["randint"])
    table.add(
        "4 search over 8 / sum of 8 estimates",
        "median of per-round a / b",
        {"point": MAIN, "candidates": CANDIDATES, "a": "search over 8", "b": "sum of 8 estimates"},
        timed(["search over 8", "sum of 8 estimates"]),
        rows.Target.within_percent(5, 0.95, 1.05),
        lambda figure: (
            f"{median_ms('search over 8'):.1f} ms / {median_ms('sum of 8 estimates'):.1f} ms"
            f" = {figure:.3f}"
        ),
    )
    engine_instructions("4 search over 8", f"search {main}", counts["search"])
    for point in LIVE_SESSIONS:
        name = point_name(point)
        ratio_name = f"5 live session {name}, free host: native / twin per spin"
        own_name = f"5 live session {name}, free host: native instructions per spin"
        if instructions is None:
            table.not_measured(ratio_name, rows.Target.at_most(1), unmeasured)
            table.not_measured(own_name, rows.Target("<= today's x 1.1"), unmeasured)
            continue
        _, spins = live.free("native", point)
        values = {
            "a": instructions[f"live-native {name}"],
            "b": instructions[f"live-twin {name}"],
        }
        table.add(
            ratio_name,
            "a / b",
            {"point": point, "spins": spins},
            values,
            rows.Target.at_most(1),
            lambda figure, values=values, spins=spins: (
                f"{values['a'] / spins:.0f} / {values['b'] / spins:.0f} instr = {figure:.3f}"
            ),
        )
        table.add(
            own_name,
            "a / spins",
            {"point": point, "spins": spins},
            {"a": values["a"]},
            rows.Target.at_most(instruction_targets[f"live {name}"], " instr"),
            lambda figure, values=values: f"{values['a']} / n = {figure:.0f} instr",
        )

    heading = (
        f"Python {sys.version.split()[0]}, {os.cpu_count()} cores, pyperf {pyperf.__version__}"
        + (f", pinned to CPU {args.affinity}" if args.affinity else "")
        + f", {args.rounds} rounds x {args.values} values, {clock_name}"
        + (", instructions by callgrind" if instructions is not None else "")
    )
    return table.finish(heading, args.record)


if __name__ == "__main__":
    sys.exit(main())
