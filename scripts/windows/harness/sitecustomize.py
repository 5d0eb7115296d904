"""The Windows stage's work-arounds for Wine (_stage_wine.py), for a Windows Python that
finds this folder on PYTHONPATH before it reads the runtime's site-packages."""

import _stage_wine  # noqa: F401
