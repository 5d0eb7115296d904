"""What the tests, the benchmark and the fuzz targets share: the plain-Python twins of
every behaviour (twins), the scripted fake host (fakes), helpers and the shared bounds
(support), the one way to run a child process (processes) and where the build under test
is (paths). For the tests alone: the one table of the modules' functions with their
parameters (signatures), the patcher's small host files (hostfiles), the harness of host
starts at the same moment (starts), the simulated host in this process (sim) and served in
a child (serve), headless Chromium (chromium) and the installed distribution (installed).
Imported from the repository root; the one source of what test modules share
(scripts/lint/test_imports.py checks that none imports another)."""
