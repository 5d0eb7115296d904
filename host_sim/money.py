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
