"""The rows of a benchmark: one table, printed and written as a JSON record.

Each row holds its inputs, the unrounded values it measured, the formula that gives its
figure from them, its target and the verdict; or, where the run could not measure it, the
reason ("not measured: <reason>"). The printed table shows the figure and its parts rounded;
the record (--record FILE) keeps them as measured, so that a reader can recompute every
figure and verdict without the rounding of the print.

A benchmark adds a row with Table.add (or Table.not_measured) and ends with Table.finish,
which prints the table, writes the record and gives the exit status.
"""

import json
import statistics
import sys


def _median_ratio(inputs, values):
    return statistics.median(a / b for a, b in zip(values["a"], values["b"], strict=True))


def _median_ns_per_spin(inputs, values):
    spins = inputs["spins"]
    return statistics.median(
        (a - b) / spins * 1e9 for a, b in zip(values["a"], values["b"], strict=True)
    )


def _difference_per_spin(inputs, values):
    return (values["a"] - values["b"]) / inputs["spins"]


def _ratio(inputs, values):
    return values["a"] / values["b"]


def _per_spin(inputs, values):
    return values["a"] / inputs["spins"]


def _worst_ms(inputs, values):
    return max(values["a"]) * 1000


def _longest_gap_ms(inputs, values):
    times = values["a"]
    return max(b - a for a, b in zip(times, times[1:], strict=False)) * 1000


# The figure of a row from its inputs and values: a and b are lists of per-round values
# (the median over the rounds of a statistic within each round), or single numbers.
FORMULAS = {
    "median of per-round a / b": _median_ratio,
    "median of per-round (a - b) / spins, ns": _median_ns_per_spin,
    "(a - b) / spins": _difference_per_spin,
    "a / b": _ratio,
    "a / spins": _per_spin,
    "max of a, ms": _worst_ms,
    "longest gap between the times a, ms": _longest_gap_ms,
}


RESULTS = {"pass": "pass", "MISS": "MISS"}  # the printed result; "-" for a row not measured


class Target:
    """A closed range low <= figure <= high (None: no bound on that side), with its text."""

    def __init__(self, text, low=None, high=None):
        self.text, self.low, self.high = text, low, high

    @classmethod
    def at_most(cls, bound, unit=""):
        return cls(f"<= {bound:g}{unit}", high=bound)

    @classmethod
    def at_least(cls, bound, unit=""):
        return cls(f">= {bound:g}{unit}", low=bound)

    @classmethod
    def within_percent(cls, percent, low, high):
        """Within `percent` % of 1, the bounds given as written (0.95, not 1 - 0.05)."""
        return cls(f"within {percent:g} %", low=low, high=high)

    def met(self, figure):
        return (self.low is None or self.low <= figure) and (
            self.high is None or figure <= self.high
        )

    def record(self):
        return {"text": self.text, "low": self.low, "high": self.high}


class Table:
    """The rows of one run, in the order they were added."""

    def __init__(self, benchmark):
        self.benchmark = benchmark
        self.rows = []

    def add(self, name, formula, inputs, values, target, shown):
        """A measured row; `shown(figure)` is its printed value."""
        figure = FORMULAS[formula](inputs, values)
        self.rows.append(
            {
                "name": name,
                "inputs": inputs,
                "values": values,
                "formula": formula,
                "figure": figure,
                "target": target.record(),
                "verdict": "pass" if target.met(figure) else "MISS",
                "shown": shown(figure),
            }
        )

    def not_measured(self, name, target, reason):
        self.rows.append(
            {
                "name": name,
                "target": target.record(),
                "verdict": f"not measured: {reason}",
                "shown": f"not measured: {reason}",
            }
        )

    def finish(self, heading, record_path=None):
        """Prints the heading and the table, writes the record; the exit status: 1 when a
        target is missed, else 0."""
        missed = sum(row["verdict"] == "MISS" for row in self.rows)
        unmeasured = sum(row["verdict"].startswith("not measured") for row in self.rows)
        table = [
            (row["name"], row["shown"], row["target"]["text"], RESULTS.get(row["verdict"], "-"))
            for row in self.rows
        ]
        if missed:
            last = f"{missed} target(s) missed"
        elif unmeasured:
            last = "all measured targets met"
        else:
            last = "all targets met"
        if unmeasured:
            last += f", {unmeasured} row(s) not measured"
        status = 1 if missed else 0
        if record_path is not None:
            record = {
                "benchmark": self.benchmark,
                "python": sys.version.split()[0],
                "heading": heading,
                "rows": self.rows,
                "last line": last,
                "exit status": status,
            }
            with open(record_path, "w", encoding="utf-8") as out:
                json.dump(record, out, indent=1)
                out.write("\n")
        print(heading)
        header = ("measurement", "value", "target", "result")
        widths = [max(len(row[i]) for row in [header, *table]) for i in range(3)]
        for name, value, target, result in [header, *table]:
            cells = (
                f"{cell:<{width}}"
                for cell, width in zip((name, value, target), widths, strict=True)
            )
            print("  ".join(cells) + "  " + result)
        print(last)
        return status
