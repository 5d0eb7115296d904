"""Work-arounds for Wine 8.0 in the Windows stage's interpreter (never part of the modules).

The stage puts this folder on PYTHONPATH, so every Windows Python it starts, the test
processes' children included, imports this at start-up.
"""

import sys

if sys.platform == "win32":
    # Wine lacks KERNEL32.CopyFile2; without the name shutil.copy2 copies by hand.
    import _winapi

    if hasattr(_winapi, "CopyFile2"):
        del _winapi.CopyFile2
    # Wine lacks propsys.VariantToString, which platform reaches through _wmi; without the
    # module platform asks the registry and `ver` instead.
    sys.modules["_wmi"] = None
