"""Work-arounds for Wine 8.0 in the Windows stage's interpreter (never part of the modules).

Every Windows Python the stage starts imports this at start-up, the test processes'
children included: the `.pth` file the stage writes into the runtime's site-packages
imports it, and so does the folder's sitecustomize.py (on PYTHONPATH). The `.pth` file also
covers a child whose own sitecustomize comes first on its path (a test that scripts the
table with one).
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
