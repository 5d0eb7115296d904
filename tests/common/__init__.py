"""What both modules share: the argument binder, rounding, one interpreter at a time, no leak and no crash on any input."""
