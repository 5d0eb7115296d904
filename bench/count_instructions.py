"""Instruction counts of the benchmark's workloads, run under valgrind's callgrind.

Usage (bench_estimate.py does this): valgrind --tool=callgrind --instr-atstart=no
    --callgrind-out-file=DIR/cg.out python -m bench.count_instructions JOBS.json

JOBS.json: {"module_dir": ..., "probe_dir": ..., "jobs": [{"label", "kind", "wheel", "point",
"n"}]}. Each job's call runs with callgrind's instrumentation on for that call only (the
probe's count_instructions), its counts dumped under its label into DIR/cg.out.<k>; setting
up the wheel or the host is not counted. Kinds: "estimate" (Sorvane_Percentage), "search"
(Sorvane_Optimal_Base_Unit over the benchmark's 8 candidates) and "bare" (n wheel calls from
the probe's C loop), each on its "wheel" ("free", the nearly free wheel, by default; "host",
the simulated host's; "randint", the realistic one); "live-native" and "live-twin" (one live
session on the free host, native and plain Python).
"""

import json
import sys
from pathlib import Path

from bench import workloads


def main():
    spec = json.loads(Path(sys.argv[1]).read_text())
    modules = workloads.load(spec["module_dir"], spec.get("probe_dir"))
    probe = modules.probe
    if not probe.on_callgrind():
        sys.exit(
            "count_instructions.py: not running under callgrind (or the probe module was "
            "built without valgrind/callgrind.h)"
        )
    wheels = workloads.Wheels(modules.Percentages)
    live = workloads.LiveSessions(modules)
    sorvane = modules.Sorvane
    estimate = sorvane.Sorvane_Percentage
    installs = {"free": wheels.free, "host": wheels.host, "randint": wheels.randint}
    for job in spec["jobs"]:
        label, kind, point = job["label"], job["kind"], tuple(job["point"])
        install = installs[job.get("wheel", "free")]
        if kind == "estimate":
            install()
            with workloads.quiet():
                probe.count_instructions(label, estimate, *point)
        elif kind == "search":
            install()
            with workloads.quiet(), workloads.base_units(sorvane, workloads.CANDIDATES):
                probe.count_instructions(label, workloads.search, sorvane, point)
        elif kind == "bare":
            probe.count_instructions(label, probe.call_no_args, install(), job["n"])
        elif kind in ("live-native", "live-twin"):
            session, _ = live.free(kind.split("-")[1], point)
            probe.count_instructions(label, session)
        else:
            sys.exit(f"count_instructions.py: unknown kind {kind!r}")
    wheels.host()


if __name__ == "__main__":
    main()
