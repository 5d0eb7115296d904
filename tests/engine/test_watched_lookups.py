"""The engine's kept look-ups (lookup_cache.hpp) where they can no longer be trusted.

- Another extension clears the engine's dict watcher, then replaces the wheel or
  Sorvane_Simulator (in the module's namespace, or among the builtins where the module has
  none): the estimate checks its watcher once a session, so the replacement is called from
  the very next session on, and not one spin later. Each session here is exactly ten spins,
  so the session of the change is known. Runs in a child process: it clears every dict
  watcher of the interpreter.
- A key that is not an exact str, hashing like "spin_wheel", put into the wheel's namespace
  (ahead of the name) after a call that kept the look-up: every look-up then compares it as
  the twin's does, once a spin.
"""

import importlib.util
import math
import sys
import textwrap
import types

import pytest

import Sorvane
from testkit import processes
from testkit import twins
from testkit.paths import FAKES_PATH, MODULE_DIR

SPINS = 10  # base unit 1, goal 10, every spin won: ten spins a session

CHILD = textwrap.dedent("""
    import builtins, io, sys
    sys.path[:0] = [*{fakes!r}, {modules!r}]
    from testkit.dict_watchers import clear_every_dict_watcher
    from testkit.fakes import fakehost
    import Percentages, Sorvane
    own = Sorvane.Sorvane_Simulator
    calls = {{"first": 0, "second": 0, "replacement": 0}}

    def second():
        calls["second"] += 1
        return 5

    def replacement(base_unit, initial_balance, goal, max_loss):
        calls["replacement"] += 1
        return "no"

    def first():
        calls["first"] += 1
        if calls["first"] == {at}:
            clear_every_dict_watcher()
            {replace}
        return 5

    Percentages.spin_wheel = first
    {setup}
    sys.stdout = io.StringIO()
    share = Sorvane.Sorvane_Percentage(1, 100, {spins}, 50)
    sys.stdout = sys.__stdout__
    print(share, calls["first"], calls["second"], calls["replacement"])
""")

REPLACED = {
    # what is replaced: (set-up, replacement, the calls that go to the replacement)
    "wheel": ("", "Percentages.spin_wheel = second", "second"),
    "simulator": ("", "Sorvane.Sorvane_Simulator = replacement", "replacement"),
    "builtin simulator": (
        "del Sorvane.Sorvane_Simulator; builtins.Sorvane_Simulator = own",
        "builtins.Sorvane_Simulator = replacement",
        "replacement",
    ),
}


@pytest.mark.parametrize("replaced", REPLACED)
@pytest.mark.parametrize("at", [1, 995, 1000, 1001])
def test_a_replacement_after_the_watcher_was_cleared_takes_effect_the_next_session(replaced, at):
    if importlib.util.find_spec("_testcapi") is None:
        pytest.skip("the watcher is cleared with _testcapi, which this runtime lacks")
    setup, replace, counted = REPLACED[replaced]
    script = CHILD.format(
        fakes=FAKES_PATH, modules=str(MODULE_DIR), at=at, replace=replace, setup=setup, spins=SPINS
    )
    done = processes.run([sys.executable, "-c", script])
    assert done.returncode == 0, done.stderr
    share, first, second, replacement = done.stdout.split()
    sessions_before = math.ceil(at / SPINS)  # the session of the change is played to its end
    assert int(first) == SPINS * sessions_before
    later = {"second": int(second), "replacement": int(replacement)}
    expected_later = (10000 - sessions_before) * (SPINS if counted == "second" else 1)
    assert later == {
        name: expected_later if name == counted else 0 for name in ("second", "replacement")
    }
    share_won = 10000 if counted == "second" else sessions_before
    assert float(share) == round(share_won * 100 / 10000, 2)


# ---- keys that are not exact str in the wheel's namespace -------------------------------------


def counting_key(base, log):
    class Key(base):
        def __hash__(self):
            return hash("spin_wheel")

        def __eq__(self, other):
            log.append(other)
            return False

    return Key


KEYS = {
    "plain class": lambda Key: Key(),
    "str subclass": lambda Key: Key("spin_whee1"),
    "int subclass": lambda Key: Key(7),
}
BASES = {"plain class": object, "str subclass": str, "int subclass": int}
TWINS = twins.Twins(Sorvane, own=["Sorvane_Simulator"])


@pytest.mark.parametrize("values", [(1, 100, 10, 50), (0.5, 100.0, 5, 50.5)])
@pytest.mark.parametrize("kind", KEYS)
def test_a_key_added_after_a_call_is_compared_as_the_twin_compares_it(monkeypatch, kind, values):
    wheel = types.ModuleType("Percentages")
    pockets = iter([5] * 100000)
    wheel.spin_wheel = lambda: next(pockets)
    monkeypatch.setattr(Sorvane, "Percentages", wheel)
    assert Sorvane.Sorvane_Simulator(*values) == "yes"  # the look-up is kept
    log = []
    key = KEYS[kind](counting_key(BASES[kind], log))
    # the key ahead of the name on the name's probe sequence: each look-up meets it first
    spin_wheel = vars(wheel).pop("spin_wheel")
    vars(wheel)[key] = "not the wheel"
    vars(wheel)["spin_wheel"] = spin_wheel
    answers = []
    for simulator in (Sorvane.Sorvane_Simulator, TWINS.Sorvane_Simulator):
        log.clear()
        answers.append((simulator(*values), len(log), set(log) <= {"spin_wheel"}))
    assert answers[0] == answers[1]
    assert answers[0][1] > 0  # the key collided with the name
