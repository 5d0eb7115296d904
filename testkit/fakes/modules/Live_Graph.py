"""Fake of the host's chart module `Live_Graph`: chart calls are recorded."""

from testkit.fakes.fakehost import HOST


class LiveGraph:
    def __init__(self, *args):
        self.args = args
        HOST.call("LiveGraph", *args)

    def update_graph(self, strategy, xs, ys, stake):
        # The lists are recorded as copies, since the session keeps appending to the same
        # ones; the objects themselves are kept in HOST.chart_lists.
        HOST.chart_lists.append((xs, ys))
        return HOST.call("update_graph", strategy, list(xs), list(ys), stake)

    def keep_alive(self):
        return HOST.call("keep_alive")

    def run(self):
        return HOST.call("run")
