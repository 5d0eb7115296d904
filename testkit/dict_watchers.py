"""What another extension may do to the engine's kept look-ups, run in a child process: clear
every dict watcher of the interpreter (PyDict_ClearWatcher through _testcapi)."""

import _testcapi

WATCHER_SLOTS = 8  # the runtime has eight slots


def clear_every_dict_watcher():
    for watcher_id in range(WATCHER_SLOTS):
        try:
            _testcapi.clear_dict_watcher(watcher_id)
        except ValueError:
            pass
