"""The simulated host: its table, clock, chart, command, live page and exact odds."""
