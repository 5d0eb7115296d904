"""The tests' one way to run a child process, each wait on it bounded against a hang.

run() runs a command to its end, its output captured as text unless told otherwise;
start() starts one in the background for a test that speaks to it while it runs, and
finish() collects what it printed. The bound is
the shared support.LONG_TIMEOUT, or support.LONG_RUN_TIMEOUT for a child that does the
work of many (a build, a whole run of a command, a benchmark).
"""

import subprocess

from testkit.support import LONG_TIMEOUT


def run(command, *, timeout=LONG_TIMEOUT, **options):
    """`command` (a list) run to its end within `timeout` seconds, as subprocess.run does;
    its output captured as text unless `options` send it elsewhere (stdout=, stderr=) or
    ask for bytes (text=False)."""
    if options.keys().isdisjoint({"stdout", "stderr", "capture_output"}):
        options["capture_output"] = True
    options.setdefault("text", True)
    return subprocess.run(command, timeout=timeout, **options)


def start(command, **options):
    """`command` started in the background, as subprocess.Popen does; its output in text
    pipes unless `options` say otherwise."""
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    options.setdefault("text", True)
    return subprocess.Popen(command, **options)


def finish(process, timeout=LONG_TIMEOUT):
    """(stdout, stderr) of a started process once it has ended, waited for within `timeout`."""
    return process.communicate(timeout=timeout)
