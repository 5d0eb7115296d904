"""What the tests, the benchmark and the fuzz targets share: the plain-Python twins of
every behaviour (twins), the scripted fake host (fakes), helpers (support) and where the
build under test is (paths). Imported from the repository root."""
