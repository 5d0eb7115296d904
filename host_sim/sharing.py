"""The host's side of the one retry policy for Windows sharing violations, which the
patcher's file_io.cpp documents (its sharing_seconds, sharing_pause_seconds,
error_sharing_violation and error_access_denied): the same errors, interval and bound
here, under the same names, so that the page's Save and the patcher wait alike for a file
another process holds open for a moment.
"""

import os
import time

SHARING_ERRORS = (32, 5)  # winerror: a sharing violation, access denied
SHARING_PAUSE_SECONDS = 0.05  # between two tries
SHARING_SECONDS = 10  # from the first sharing violation to the last try


def is_sharing_violation(error):
    """A PermissionError that Windows raised because another process holds the file."""
    return isinstance(error, PermissionError) and getattr(error, "winerror", None) in (
        SHARING_ERRORS
    )


def replace_when_free(source, target):
    """os.replace(source, target), made again while it fails with a sharing violation (the
    session reads the settings file as it waits for the options), for at most
    SHARING_SECONDS; then the last error passes on."""
    deadline = None  # until the first sharing violation
    while True:
        try:
            os.replace(source, target)
            return
        except PermissionError as e:
            if not is_sharing_violation(e):
                raise
            now = time.monotonic()
            if deadline is None:
                deadline = now + SHARING_SECONDS
            if now >= deadline:
                raise
        time.sleep(SHARING_PAUSE_SECONDS)
