"""Runs pytest under the interpreter that starts this file.

Debian's pytest and hypothesis are pure Python; their folder is appended to
sys.path so that the interpreter's own packages keep precedence.
"""
import sys

DIST_PACKAGES = "/usr/lib/python3/dist-packages"
if DIST_PACKAGES not in sys.path:
    sys.path.append(DIST_PACKAGES)

import pytest  # noqa: E402

sys.exit(pytest.main(sys.argv[1:]))
