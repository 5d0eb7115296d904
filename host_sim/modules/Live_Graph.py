"""Simulated live chart of the host.

A chart records the points and stakes it is shown; `run()` writes the
session's balance curve as chart-<n>.svg (the first free n) into the output folder and returns at
once (the host's chart window would keep the thread until it is closed).
"""

from pathlib import Path

from host_sim.chart import render

output_dir = Path("out")  # set by the simulated host before a session
levels = {}  # the session's goal and max_loss, which the host knows: lines on the chart
charts = []  # every chart made, in order
watchers = []  # callables told of every update: (chart, x, balance, stake)


def configure(folder, goal=None, max_loss=None):
    global output_dir, levels
    output_dir = Path(folder)
    levels = {"goal": goal, "max_loss": max_loss}


class LiveGraph:
    def __init__(self, title, strategy, icon_path, initial_balance):
        self.title = title
        self.strategy = strategy
        self.icon_path = icon_path
        self.initial_balance = initial_balance
        self.points = []  # (x, balance) of the latest update
        self.markers = []  # (x, balance, stake) of every update
        self.updates = 0
        self.events_handled = 0
        self.path = None
        charts.append(self)

    def update_graph(self, strategy, xs, ys, stake):
        # The session hands the same two lists each time and keeps appending to them.
        self.points = list(zip(xs, ys, strict=False))
        self.updates += 1
        if self.points:
            x, y = self.points[-1]
            self.markers.append((x, y, stake))
            for watch in list(watchers):
                watch(self, x, y, stake)

    def keep_alive(self):
        self.events_handled += 1

    def run(self):
        output_dir.mkdir(parents=True, exist_ok=True)
        n = 1
        while (output_dir / f"chart-{n}.svg").exists():
            n += 1
        self.path = output_dir / f"chart-{n}.svg"
        self.path.write_text(
            render(
                self.title, self.strategy, self.points, self.markers, self.initial_balance, **levels
            ),
            encoding="utf-8",
        )
