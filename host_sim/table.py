"""The virtual roulette table behind the simulated `Rotamat`.

A European table (pockets 0 to 36) that deals in whole cents. Rounds follow
each other on the shared virtual clock: betting is open for `open_seconds`,
then the ball spins for `spin_seconds`, the winning number is drawn and the
next round opens. Every click of the session puts a chip on the table and
takes its value from the table's account; at the end of the round the table
pays the winning positions and checks its chips against the stake that the
session announced for the round (`optimize_bet_placement`):

- every covered position carries exactly amount / positions,
- exactly `positions` positions are covered,
- no position carries more than the dozen/column limit,
- nothing lies on the table without an announced stake, and the other way round.

Besides, the balance that the session hands to `click_at_base_unit` must equal
the table's account at the first chip of each round, and the final balance of
the summary record must equal it too. Any mismatch is recorded in `mismatches`
and raised as `AccountingError` from the operation that found it, so it ends
the session at once and reaches whoever started it.
"""

import csv
import json
import os
import random
import threading
import time as _time
from email.message import EmailMessage
from email.utils import formatdate, make_msgid
from pathlib import Path

from host_sim import story

# Chips of the table in cents, and the base units the host offers.
CHIPS = (10, 20, 50, 100, 200, 500, 1000, 2500, 10000, 50000)
BASE_UNITS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 25]

RED = frozenset((1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36))

# Seconds a host operation takes at the table: reading the screen, one click.
SCREEN_READ = 0.1
CLICK = 0.05


class TableError(Exception):
    """The session used the table in a way the table does not allow."""


class AccountingError(TableError):
    """Chips on the table, the table's account and the session's books disagree."""


class SessionStopped(TableError):
    """The host stopped the session: the table refuses every further operation."""


def to_cents(amount):
    cents = round(amount * 100)
    if abs(cents - amount * 100) > 1e-6 * max(1, abs(cents)):
        raise TableError(f"{amount!r} is not a whole number of cents")
    return int(cents)


def from_cents(cents):
    """Cents as the host's number: an integer when whole, else a real."""
    return cents // 100 if cents % 100 == 0 else cents / 100


def money(cents):
    return f"{cents / 100:.2f}"


def greedy_chips(cents):
    """{chip: count}, largest chips first, making `cents` exactly; None if impossible."""
    counts = {}
    for chip in sorted(CHIPS, reverse=True):
        n, cents = divmod(cents, chip)
        if n:
            counts[chip] = n
    return counts if cents == 0 else None


class VirtualTable:
    def __init__(
        self,
        clock,
        out_dir,
        *,
        casino="Demo Casino",
        table="Table 1",
        bankroll=100,
        dozen_limit=500,
        seed=None,
        open_seconds=15.0,
        spin_seconds=20.0,
        light_seconds=0.0,
        min_open_left=5.0,
        max_rounds=100000,
        echo=print,
        on_settle=None,
        session=None,
    ):
        self.clock = clock
        self.out_dir = Path(out_dir)
        self.casino = casino
        self.table = table
        # the session starts from round(bankroll, 2) too
        self.account = to_cents(round(bankroll, 2))
        self.dozen_limit = dozen_limit
        self.rng = random.Random(seed)
        self.open_seconds = open_seconds
        self.cycle = open_seconds + spin_seconds
        self.min_open_left = min_open_left
        self.max_rounds = max_rounds
        self.echo = echo
        self.on_settle = on_settle  # called with each settled round's history entry
        # What the host started the session with beyond the report's own arguments:
        # "max_loss" and "bet" ("Sorvane Dozens 1 and 3"); the host may add the bet later.
        self.session = session if session is not None else {}
        self.outcome = None  # {"result", "reason", "loses"} once the report is written
        self.stop_reason = None
        self.t0 = clock.time()
        self.light_until = self.t0 + light_seconds

        self.round = 0  # the round whose betting window is open or whose ball spins
        self.last_number = None
        self.spins_played = 0  # settled rounds that had chips on the table
        self.history = []  # one entry per settled round with chips
        self.mismatches = []
        self.muted = False
        self.spoken = 0
        self.light_polls = 0
        self.emails = []
        self.last_record = None
        self._new_round_state()

    # ---- bookkeeping ----------------------------------------------------------------
    def _new_round_state(self):
        self.chips = {}  # position -> {chip: count}, the chips lying on the table
        self.request = None  # (positions, cents) announced for this round
        self.selected = None  # the chip in the hand
        self.checked_books = False
        self.doubles = 0

    def open_at(self, r):
        return self.t0 + r * self.cycle

    def close_at(self, r):
        return self.open_at(r) + self.open_seconds

    def result_at(self, r):
        return self.open_at(r + 1)

    def _sync(self):
        while self.clock.time() >= self.result_at(self.round):
            self._settle()

    def log(self, text):
        self.out_dir.mkdir(parents=True, exist_ok=True)
        with open(self.out_dir / "table.log", "a", encoding="utf-8") as f:
            f.write(f"[{self.clock.elapsed():10.2f}s] {text}\n")

    def _fail(self, error):
        self.mismatches.append(str(error))
        self.log(f"MISMATCH: {error}")
        raise error

    @staticmethod
    def stack(chips):
        return sum(chip * n for chip, n in chips.items())

    def _check_round(self, covered):
        """The checks of a round's chips against the announced stake; a text per fault."""
        faults = []
        for pos, cents in covered.items():
            if cents > to_cents(self.dozen_limit):
                faults.append(
                    f"{pos} carries {money(cents)}, above the table limit {self.dozen_limit}"
                )
        if self.request is None:
            if covered:
                faults.append("chips lie on the table but no stake was announced for this round")
            return faults
        positions, amount = self.request
        if not covered:
            return faults + [f"a stake of {money(amount)} was announced but nothing was placed"]
        if amount % positions:
            return faults + [f"{money(amount)} cannot be spread evenly over {positions} positions"]
        each = amount // positions
        if len(covered) != positions:
            faults.append(f"{len(covered)} position(s) covered, {positions} expected")
        for pos, cents in covered.items():
            if cents != each:
                faults.append(
                    f"{pos} carries {money(cents)}, half the debited stake is {money(each)}"
                )
        return faults

    def _settle(self):
        number = self.rng.randint(0, 36)
        r = self.round
        covered = {pos: self.stack(ch) for pos, ch in self.chips.items() if self.stack(ch)}
        faults = self._check_round(covered)
        staked = sum(covered.values())
        paid = sum(3 * cents for pos, cents in covered.items() if number in pos_numbers(pos))
        self.account += paid
        self.last_number = number
        entry = None
        if covered:
            self.spins_played += 1
            entry = {
                "spin": self.spins_played,
                "round": r,
                "number": number,
                "positions": sorted(covered),
                "stake": staked,
                "paid": paid,
                "doubles": self.doubles,
                "balance": self.account,
            }
            self.history.append(entry)
        self.log(
            f"round {r}: {number} | on the table {describe(covered)} | paid {money(paid)} "
            f"| account {money(self.account)}"
        )
        self.round += 1
        self._new_round_state()
        if entry is not None:
            entry["chips"] = describe(covered)
            self.echo(progress_line(entry))
            if self.on_settle is not None:
                self.on_settle(entry)
        if faults:
            self._fail(
                AccountingError(f"round {r} (winning number {number}): " + "; ".join(faults))
            )
        if self.round >= self.max_rounds:
            self._fail(TableError(f"the table closed after {self.max_rounds} rounds"))

    def _betting_open(self):
        return self.clock.time() < self.close_at(self.round)

    def stop(self, reason="the host stopped the session"):
        """From now on every operation raises SessionStopped (see check_stop)."""
        self.stop_reason = reason

    def check_stop(self):
        if self.stop_reason is not None:
            self.log(f"stopped: {self.stop_reason}")
            raise SessionStopped(self.stop_reason)

    # ---- what the table's screen shows ----------------------------------------------
    def can_I_bet(self):
        """Waits for a betting window with time enough to place the bets; then True."""
        self.clock.advance(SCREEN_READ)
        self._sync()
        if self.close_at(self.round) - self.clock.time() < self.min_open_left:
            self.clock.advance_to(self.open_at(self.round + 1))
            self._sync()
        return True

    def bet_time_closed(self):
        """Waits until betting has closed for the current round; then True."""
        self.clock.advance(SCREEN_READ)
        self._sync()
        self.clock.advance_to(self.close_at(self.round))
        return True

    def result_check(self):
        """The winning number of the round just played (waits for the ball if needed)."""
        self.clock.advance(SCREEN_READ)
        self._sync()
        if self.last_number is None:
            self.clock.advance_to(self.result_at(self.round))
            self._sync()
        return self.last_number

    def is_light(self):
        self.clock.advance(SCREEN_READ)
        self.light_polls += 1
        return self.clock.time() < self.light_until

    def mute(self):
        self.muted = True
        self.log("sound muted")

    def speak_message(self):
        self.spoken += 1
        text = "The table is not ready for betting yet: waiting for the light condition to clear."
        self.log(f"speech: {text}")
        self.echo(f"[speech] {text}")

    def max_bets(self):
        # straight, split, street, corner, six line, dozen or column, even chance
        limit = self.dozen_limit
        return [
            limit // 10 or 1,
            limit // 5 or 1,
            limit * 3 // 10 or 1,
            limit * 2 // 5 or 1,
            limit * 3 // 5 or 1,
            limit,
            limit * 2,
        ]

    # ---- placing chips ----------------------------------------------------------------
    def find_best_combination(self, amount):
        counts = greedy_chips(to_cents(amount))
        if counts is None:
            raise TableError(f"no combination of the table's chips makes {amount}")
        return {from_cents(chip): n for chip, n in counts.items()}

    def optimize_bet_placement(self, positions, amount):
        """ "Old way", or (bets, doubles) when the double control saves clicks.

        A click round costs one click per position, a chip selection one
        click, a press of the double control one click.
        """
        cents = to_cents(amount)
        if positions <= 0 or cents % positions:
            raise TableError(f"{amount} cannot be spread evenly over {positions} positions")
        self._sync()
        self.request = (positions, cents)
        each = cents // positions
        plain = greedy_chips(each)
        if plain is None:
            raise TableError(f"no combination of the table's chips makes {from_cents(each)}")
        best_cost = len(plain) + positions * sum(plain.values())
        best = None
        for k in range(1, 8):
            for chip in sorted(CHIPS, reverse=True):
                rest = each - chip * 2**k
                if rest < 0:
                    continue
                extra = greedy_chips(rest)
                if extra is None:
                    continue
                clicks = [c for c, n in extra.items() for _ in range(n)]
                cost = (1 + positions) * (1 + len(clicks)) + k
                if cost < best_cost:
                    best_cost = cost
                    best = (
                        [from_cents(chip)] + [from_cents(c) for c in clicks],
                        [k] + [0] * len(clicks),
                    )
        return "Old way" if best is None else best

    def click_at_base_unit(self, chip, balance):
        self.clock.advance(CLICK)
        self._sync()
        cents = to_cents(chip)
        if cents not in CHIPS:
            self._fail(TableError(f"the table has no chip of value {chip}"))
        if not self.checked_books:
            self.checked_books = True
            if to_cents(balance) != self.account:
                self._fail(
                    AccountingError(
                        f"round {self.round}: the session's balance {balance} differs from the "
                        f"table's account {money(self.account)}"
                    )
                )
        self.selected = cents

    def _place(self, kind, k):
        self.clock.advance(CLICK)
        self._sync()
        if k not in (1, 2, 3):
            self._fail(TableError(f"there is no {kind} {k!r}"))
        if self.selected is None:
            self._fail(TableError(f"click on {kind} {k} with no chip selected"))
        if not self._betting_open():
            self._fail(TableError(f"chip placed on {kind} {k} after betting closed"))
        if self.selected > self.account:
            self._fail(AccountingError(f"not enough money for a chip of {money(self.selected)}"))
        stack = self.chips.setdefault(f"{kind} {int(k)}", {})
        stack[self.selected] = stack.get(self.selected, 0) + 1
        self.account -= self.selected

    def click_on_twelve(self, k):
        self._place("dozen", k)

    def click_on_column(self, k):
        self._place("column", k)

    def click_at_double(self):
        """Every stack on the table is doubled, paid from the account."""
        self.clock.advance(CLICK)
        self._sync()
        if not self._betting_open():
            self._fail(TableError("double pressed after betting closed"))
        total = sum(self.stack(ch) for ch in self.chips.values())
        if total > self.account:
            self._fail(AccountingError(f"not enough money to double {money(total)}"))
        for ch in self.chips.values():
            for chip in ch:
                ch[chip] *= 2
        self.account -= total
        self.doubles += 1

    # ---- records and reports ----------------------------------------------------------
    @staticmethod
    def format_time(seconds):
        h, rest = divmod(int(seconds), 3600)
        m, s = divmod(rest, 60)
        return f"{h:02d}:{m:02d}:{s:02d}"

    def save_balance(self, series):
        self.out_dir.mkdir(parents=True, exist_ok=True)
        with open(self.out_dir / "series.txt", "a", encoding="utf-8") as f:
            f.write(json.dumps(list(series)) + "\n")

    RECORD_FIELDS = (
        "date",
        "casino",
        "strategy",
        "base_unit",
        "initial_balance",
        "goal",
        "balance",
        "result",
        "total_time",
    )

    def save_data(self, record):
        record = list(record)
        if len(record) != len(self.RECORD_FIELDS):
            self._fail(
                TableError(
                    f"a summary record has {len(self.RECORD_FIELDS)} items, got {len(record)}"
                )
            )
        if to_cents(record[6]) != self.account:
            self._fail(
                AccountingError(
                    f"the session's final balance {record[6]} differs from the table's account "
                    f"{money(self.account)}"
                )
            )
        self.out_dir.mkdir(parents=True, exist_ok=True)
        path = self.out_dir / "records.csv"
        new = not path.exists()
        with open(path, "a", encoding="utf-8", newline="") as f:
            writer = csv.writer(f)
            if new:
                writer.writerow(self.RECORD_FIELDS)
            writer.writerow(record)
        self.last_record = record

    def explain(self, result, base_unit, initial_balance, goal, balance):
        """The outcome's reason (host_sim.story), from the host's values and the table's history."""
        loses = story.trailing_losses(self.history)
        max_loss = self.session.get("max_loss")
        if max_loss is None:
            return {"result": result, "reason": story.MEANINGS.get(result, result), "loses": loses}
        values = story.Values(base_unit, initial_balance, goal, max_loss, self.dozen_limit)
        position = (
            "dozen"
            if "dozen" in (story.bet_of(self.history) or self.session.get("bet", "")).lower()
            else "column"
        )
        return {
            "result": result,
            "reason": story.reason(result, values, balance, loses, position),
            "loses": loses,
            "expected": story.outcome_of(values, balance, loses),
        }

    def send_email(
        self,
        casino,
        table,
        to_addr,
        result,
        currency,
        base_unit,
        initial_balance,
        balance,
        goal,
        total_time,
        strategy,
        from_addr,
    ):
        msg = EmailMessage()
        msg["From"] = from_addr
        msg["To"] = to_addr
        msg["Subject"] = f"{strategy} session report: {result}"
        msg["Date"] = formatdate(self.clock.time(), localtime=True)
        msg["Message-ID"] = make_msgid(domain="host-sim.invalid")
        profit = to_cents(balance) - to_cents(round(initial_balance, 2))
        self.outcome = self.explain(result, base_unit, initial_balance, goal, balance)
        bet = self.session.get("bet") or story.bet_of(self.history, "none placed")
        rows = [
            ("Casino", casino),
            ("Table", table),
            ("Strategy", strategy),
            ("Bet", bet),
            ("Result", result),
            ("Why", self.outcome["reason"]),
            ("Currency", currency),
            ("Base unit", base_unit),
            ("Initial balance", initial_balance),
            ("Final balance", balance),
            ("Profit", f"{profit / 100:+.2f}"),
            ("Goal", goal),
            ("Loss limit", self.session.get("max_loss", "not known to the host")),
            ("Table limit", self.dozen_limit),
            ("Spins", self.spins_played),
            ("Duration", total_time),
        ]
        msg.set_content("\n".join(f"{k + ':':<17}{v}" for k, v in rows) + "\n", cte="8bit")
        outbox = self.out_dir / "outbox"
        outbox.mkdir(parents=True, exist_ok=True)
        # Numbered in the order written, so that the names sort as the sessions were played
        # (each session's virtual clock starts afresh). Whole or not at all: the bytes are
        # made first and written to a temporary, which then takes the report's name in one
        # step that never overwrites (a hard link; on Windows a rename, which refuses an
        # existing name), so that an interruption leaves no report or a whole one.
        data = bytes(msg)
        stamp = _stamp(self.clock.time())
        temp = outbox / f".writing-{os.getpid()}-{threading.get_ident()}.tmp"
        try:
            with open(temp, "wb") as f:
                f.write(data)
            n = len(list(outbox.glob("*.eml"))) + 1
            while True:
                path = outbox / f"{n:04d}-{strategy}-{stamp}.eml"
                try:
                    claim(temp, path)
                    break
                except FileExistsError:
                    n += 1
        finally:
            temp.unlink(missing_ok=True)
        self.emails.append(path)
        self.log(f"outcome {result}: {self.outcome['reason']}")
        self.log(f"report for {to_addr} written to {path.name} (not sent)")


# Gives the file `source` the new name `target`, or raises FileExistsError.
claim = os.rename if os.name == "nt" else os.link


def _stamp(seconds):
    return _time.strftime("%Y%m%d-%H%M%S", _time.localtime(seconds))


def pos_numbers(pos):
    kind, k = pos.split()
    k = int(k)
    if kind == "dozen":
        return range(12 * (k - 1) + 1, 12 * k + 1)
    return range(k, 37, 3)


def describe(covered):
    if not covered:
        return "nothing"
    return ", ".join(f"{money(c)} on {pos}" for pos, c in sorted(covered.items()))


def colour(number):
    if number == 0:
        return "green"
    return "red" if number in RED else "black"


def progress_line(entry):
    net = entry["paid"] - entry["stake"]
    where = " + ".join(entry["positions"])
    how = f", {entry['doubles']} double(s)" if entry["doubles"] else ""
    return (
        f"spin {entry['spin']:>4} | {entry['number']:>2} {colour(entry['number']):<5} | "
        f"stake {money(entry['stake']):>8} on {where}{how} | "
        f"{'won ' if entry['paid'] else 'lost'} {net / 100:+9.2f} | balance {money(entry['balance']):>9}"
    )
