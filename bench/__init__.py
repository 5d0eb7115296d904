"""The benchmark: run from the repository root, python -m bench.bench_estimate."""
