"""The fuzz targets (scripts/test.d/30-fuzz.sh, which puts the repository root on
PYTHONPATH)."""
