"""Money values as the host passes them, from the command line or the page."""

import math


def parse_money(text):
    """An integer when written as one, else a finite real; ValueError names what is wrong."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise ValueError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise ValueError(f"not a finite number: {text!r}")
    return value


def check_limits(parser, args):
    """The bankroll, the goal and the loss limit of `args`, checked as every command that plays
    or simulates a session checks them: a value out of range ends in parser.error (its usage
    and exit status 2). Each caller checks its base unit first."""
    if args.bankroll <= 0:
        parser.error("--bankroll must be greater than 0")
    if args.goal <= 0:
        parser.error("--goal must be greater than 0")
    if not 0 < args.max_loss <= args.bankroll:
        parser.error("--max-loss must be greater than 0 and at most the bankroll")
