"""Scripted stand-in for the host application's services.

Every host operation of the fake modules `Rotamat`, `Live_Graph` and
`Percentages` goes through `HOST.call`, which records the call and answers it
from `HOST.handlers[name]` (a callable taking the call's arguments); an
operation without a handler answers None.
"""


class FakeHost:
    def __init__(self):
        self.reset()

    def reset(self):
        self.calls = []
        self.handlers = {}
        self.chart_lists = []  # the (xs, ys) objects handed to update_graph, in order

    def call(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        handler = self.handlers.get(name)
        if handler is None:
            return None
        return handler(*args, **kwargs)

    def names(self):
        return [name for name, _, _ in self.calls]

    def count(self, name):
        return sum(1 for n, _, _ in self.calls if n == name)


HOST = FakeHost()


def make_operation(name):
    def operation(*args, **kwargs):
        return HOST.call(name, *args, **kwargs)

    operation.__name__ = name
    return operation
