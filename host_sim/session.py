"""One live session of the built strategy on the virtual table, as `play`, the server and
the tests play it: the table opened for the host's Rotamat, the live chart configured, the
engine's clock swapped for the table's, the one call of Sorvane_Strategy, and everything put
back as it was, however the call ends.

What the caller does with a failure (a one-line error, a page's status, a test's
assertion) is its own: the call's exception passes through unchanged.
"""

from dataclasses import dataclass, field

from host_sim.table import VirtualTable


@dataclass(frozen=True)
class Summary:
    """The summary record a session saved, field by field (VirtualTable.RECORD_FIELDS)."""

    date: str
    casino: str
    strategy: str
    base_unit: object
    initial_balance: object
    goal: object
    balance: object
    result: str
    total_time: str

    @classmethod
    def of(cls, record):
        return cls(**dict(zip(VirtualTable.RECORD_FIELDS, record, strict=True)))


@dataclass(frozen=True)
class LiveSession:
    """What one session left: its table, its summary record (None when it saved none),
    the record as it was saved, and the charts the live chart made during it."""

    table: VirtualTable
    summary: Summary | None
    record: list | None
    charts: list = field(default_factory=list)

    @property
    def chart_files(self):
        """The SVG files of the session's charts, in the order they were written."""
        return [c.path for c in self.charts if c.path is not None]


def play_live(
    Sorvane,
    table,
    clock,
    *,
    rotamat,
    live_graph=None,
    currency,
    base_unit,
    bankroll,
    goal,
    max_loss,
    bets,
    to,
    host_version,
    live_stats,
    swaps=(),
):
    """Plays one session of Sorvane_Strategy on `table` at the table's casino and table,
    whose time is `clock`; `bets` is the call's number argument (a list of the option and
    its two positions, or 0 to read them from the settings file).

    `rotamat` is the host module the table is opened in, `live_graph` the chart module to
    configure for the table's folder (None: left alone); `swaps` are further
    (name, value) pairs set on the engine module for the call.
    """
    previous = rotamat.open_table(table)
    charts_before = None
    if live_graph is not None:
        live_graph.configure(table.out_dir, goal=goal, max_loss=max_loss)
        charts_before = len(live_graph.charts)
    replaced = {"time": clock, "datetime": clock.datetime, **dict(swaps)}
    saved = {name: getattr(Sorvane, name) for name in replaced}
    for name, value in replaced.items():
        setattr(Sorvane, name, value)
    try:
        Sorvane.Sorvane_Strategy(
            table.casino,
            table.table,
            currency,
            base_unit,
            bankroll,
            goal,
            max_loss,
            bets,
            to,
            host_version,
            live_stats,
        )
    finally:
        for name, value in saved.items():
            setattr(Sorvane, name, value)
        rotamat.open_table(previous)
    record = table.last_record
    return LiveSession(
        table=table,
        summary=None if record is None else Summary.of(record),
        record=record,
        charts=[] if live_graph is None else list(live_graph.charts[charts_before:]),
    )
