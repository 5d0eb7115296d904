"""The benchmark scripts run and report."""
