"""Fake of the host's chart module `Live_Graph`: chart calls are recorded."""
from fakehost import HOST


class LiveGraph:
    def __init__(self, *args):
        self.args = args
        HOST.call("LiveGraph", *args)

    def update_graph(self, strategy, xs, ys, stake):
        # The lists are copied: the session keeps appending to the same ones.
        return HOST.call("update_graph", strategy, list(xs), list(ys), stake)

    def keep_alive(self):
        return HOST.call("keep_alive")

    def run(self):
        return HOST.call("run")
