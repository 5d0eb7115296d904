"""The Windows stage's own harness: its work-arounds for wine."""
