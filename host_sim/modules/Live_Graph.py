"""Simulated live chart of the host."""


class LiveGraph:
    def __init__(self, title, strategy, icon_path, initial_balance):
        self.title = title
        self.strategy = strategy
        self.icon_path = icon_path
        self.initial_balance = initial_balance
        self.points = []

    def update_graph(self, strategy, xs, ys, stake):
        self.points = list(zip(xs, ys))
        self.stake = stake

    def keep_alive(self):
        pass

    def run(self):
        pass
