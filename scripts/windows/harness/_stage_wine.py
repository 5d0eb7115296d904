"""Work-arounds for Wine 8.0 in the Windows stage's interpreter (never part of the modules).

Every Windows Python the stage starts imports this at start-up, the test processes'
children included: the `.pth` file the stage writes into the runtime's site-packages
imports it, and so does the folder's sitecustomize.py (on PYTHONPATH). The `.pth` file also
covers a child whose own sitecustomize comes first on its path (a test that scripts the
table with one).
"""

import os
import sys

# What wine's CreateProcess answers when the new process ended before its start-up was
# done (ERROR_INTERNAL_ERROR): the child never reached its program's entry point, so none of
# its code ran and a second start is the same start. Wine does this now and then on a busy
# machine; on Windows the code below is never installed.
START_FAILED = 1359
START_ATTEMPTS = 5


def retrying_start(create_process, log_path=None):
    """`create_process` (the signature of _winapi.CreateProcess) started again while wine
    says the child died in its start-up, START_ATTEMPTS times at most; each retry is a line
    in the file `log_path`, when given, so that the stage can say how often wine did it."""

    def start(*args):
        attempt = 1
        while True:
            try:
                return create_process(*args)
            except OSError as error:
                if getattr(error, "winerror", None) != START_FAILED or attempt == START_ATTEMPTS:
                    raise
            if log_path:
                with open(log_path, "a", encoding="utf-8") as log:
                    log.write(f"pid {os.getpid()}: start {attempt} of {args[1]!r} failed\n")
            attempt += 1

    start.__wrapped__ = create_process
    return start


if sys.platform == "win32":
    import _winapi

    # Wine lacks KERNEL32.CopyFile2; without the name shutil.copy2 copies by hand.
    if hasattr(_winapi, "CopyFile2"):
        del _winapi.CopyFile2
    # Wine lacks propsys.VariantToString, which platform reaches through _wmi; without the
    # module platform asks the registry and `ver` instead.
    sys.modules["_wmi"] = None
    # subprocess looks CreateProcess up on _winapi at each start.
    if not hasattr(_winapi.CreateProcess, "__wrapped__"):
        _winapi.CreateProcess = retrying_start(
            _winapi.CreateProcess, os.environ.get("SORVANE_WINE_START_LOG")
        )
