"""The live session, Sorvane_Strategy, as plain Python, as a module of the host would hold it.

The benchmark's yardstick for the native live session: the twin of testkit/twins.py, defined
here with this module's namespace as its globals, so that it makes the same look-ups at
call time as the module (`Rotamat`, `time`, `Live_Graph` and `datetime` in this module's
namespace, each operation on them) and the same host calls in the same order. The caller
binds the host's modules and the module's own settings functions (`bind`).
"""

import os  # noqa: F401  (a name the twin looks up, as the module does)

from testkit import twins

Rotamat = None
Live_Graph = None
time = None
datetime = None
read_data_from_file = None
process_data = None
REPORT_SENDER = None


def bind(rotamat, live_graph, time_module, datetime_class, read_data, process, sender):
    """Binds the names the session looks up: the host's modules, the settings functions,
    the sender address of the reports."""
    global Rotamat, Live_Graph, time, datetime, read_data_from_file, process_data, REPORT_SENDER
    Rotamat, Live_Graph, time, datetime = rotamat, live_graph, time_module, datetime_class
    read_data_from_file, process_data, REPORT_SENDER = read_data, process, sender


twins.install(globals(), ["Sorvane_Strategy"])
