"""Why a live session stopped, in one set of words for the page, the command line,
the report and the table log.

The session goes on while three things hold: the balance covers three stakes of
one position above the floor (the initial balance less the loss limit), the goal
is not reached, and the stake on one position is within the table's limit. When
one of them fails the session names its outcome by other tests, in this order:

- Won: the balance is at least the initial balance plus the goal.
- Lost: the next stake (both positions) would take the balance below the floor,
  and the balance is not exactly the initial balance.
- Table Limit: the next stake on one position is above the table's limit.
- Tied: anything else. The balance no longer covers three stakes of one position
  above the floor, yet the next stake of both would still leave it at or above
  the floor (or the balance is exactly the initial balance).

So "Lost" says the session could not go on, not that money was lost: a session
that won 89 cycles and then lost four spins in a row can end Lost above its
initial balance. The host knows every value it started the session with, and the
table's history gives the losses in a row at the end, which fix the next stake.
"""

from dataclasses import dataclass

MEANINGS = {
    "Won": "the goal was reached",
    "Lost": "the next stake would have taken the balance below the loss limit",
    "Table Limit": "the next stake on one position would have been above the table limit",
    "Tied": "the balance no longer covered three stakes of one position above the loss limit, "
    "but the next stake would not have passed it",
}
STOPPED = "stopped from the page"  # the session ends at its next table operation, nothing saved


@dataclass(frozen=True)
class Values:
    """What the host started the session with."""

    base_unit: float
    initial_balance: float
    goal: float
    max_loss: float
    table_limit: float

    @property
    def floor(self):
        return self.initial_balance - self.max_loss

    @property
    def target(self):
        return self.initial_balance + self.goal


def figure(x):
    """A money value as the user reads it: 1000, 904, 12.5, 0.3."""
    x = round(x, 2)
    return f"{x:.2f}".rstrip("0").rstrip(".") if x != int(x) else str(int(x))


def next_stakes(values, loses):
    """(on one position, both positions together) after `loses` losses in a row."""
    one = values.base_unit * 3**loses
    return one, round(values.base_unit * (2 * 3**loses), 2)


def outcome_of(values, balance, loses):
    """The outcome word by the session's own tests, for its final balance and losses in a row."""
    one, both = next_stakes(values, loses)
    if balance >= values.target:
        return "Won"
    if balance < values.floor + both and balance != values.initial_balance:
        return "Lost"
    if one > values.table_limit:
        return "Table Limit"
    return "Tied"


def reason(result, values, balance, loses, position="position"):
    """Why the session stopped, with the figures that decided it."""
    one, both = next_stakes(values, loses)
    floor = (
        f"the floor {figure(values.floor)} (initial balance {figure(values.initial_balance)} less "
        f"the loss limit {figure(values.max_loss)})"
    )
    if result == "Won":
        return (
            f"goal reached: the balance {figure(balance)} is at least {figure(values.target)} "
            f"(initial balance {figure(values.initial_balance)} plus the goal {figure(values.goal)})"
        )
    if result == "Lost":
        return (
            f"the next stake {figure(both)} would take the balance {figure(balance)} below {floor}, "
            f"after {loses} losses in a row"
        )
    if result == "Table Limit":
        return (
            f"the next stake on one {position}, {figure(one)}, is above the table limit "
            f"{figure(values.table_limit)}, after {loses} losses in a row"
        )
    if result == "Tied":
        if balance == values.initial_balance and balance < values.floor + both:
            why = f"the balance is exactly the initial balance {figure(balance)}, never counted as lost"
        else:
            why = f"the next stake {figure(both)} would still leave it at or above the floor"
        return (
            f"the balance {figure(balance)} does not cover three stakes of one {position} "
            f"(3 x {figure(one)} = {figure(3 * one)}) above {floor}, and {why}"
        )
    return f"the session ended with {result!r}"


def trailing_losses(history):
    """Losses in a row at the end of the table's history of settled spins."""
    count = 0
    for entry in reversed(history):
        if entry["paid"]:
            break
        count += 1
    return count


def bet_of(history, fallback=None):
    """'dozens 1 and 3' from the positions the table saw covered, else `fallback`."""
    for entry in history:
        kinds = sorted(entry["positions"])
        if kinds:
            kind = kinds[0].split()[0]
            return f"{kind}s " + " and ".join(p.split()[1] for p in kinds)
    return fallback


def outcome_line(result, balance, initial_balance, spins, total_time, why):
    """The one-line outcome shared by the command line and the page."""
    return (
        f"{result}, balance {balance} ({balance - initial_balance:+.2f}) after {spins} spins, "
        f"{total_time} of table time: {why}"
    )
