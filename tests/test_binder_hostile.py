"""The argument binder against a keyword whose __eq__ empties the call's keyword dict.

The binder looks the parameters up in order. A str subclass that hashes like a
later parameter's name is compared with that name during its look-up; its
__eq__ empties the dict (freeing the values already found) and allocates
objects of the same kinds, which take the freed memory, before it puts the
parameter back under its plain name. A binder that kept borrowed pointers then
reads the new objects (a plain build answers for another base unit) or freed
memory (the sanitizer stage reports a heap-use-after-free).
"""
import ctypes

import pytest

import Add_strategy_Sorvane as patcher
import Sorvane

CALL = ctypes.pythonapi.PyObject_Call
CALL.restype = ctypes.py_object
CALL.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

SQUATTERS = []  # what took the freed memory; kept until the test ends


def hostile(name, kwargs, restore, squat):
    """A keyword equal to `name` in hash only whose __eq__ empties `kwargs`, then puts
    back `restore` (that parameter and the ones after it) under their plain names."""

    class Hostile(str):
        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            kwargs.clear()
            SQUATTERS.extend(squat())
            kwargs.update(restore)
            return False

    return Hostile(name)


@pytest.fixture(autouse=True)
def _release_squatters():
    yield
    SQUATTERS.clear()


def fresh_float(text):
    return float(text)  # a new object, held only by whoever keeps the result


@pytest.mark.parametrize("hostile_name", ["initial_balance", "goal", "max_loss"])
def test_simulator_keeps_the_values_bound_before_a_hostile_keyword(host, hostile_name):
    plain = {"base_unit": 2.5, "initial_balance": 100, "goal": 10, "max_loss": 50}
    host.handlers["spin_wheel"] = lambda: 5
    expected = Sorvane.Sorvane_Simulator(**plain), host.count("spin_wheel")
    assert expected == ("yes", 4)  # four wins of 2.5; 3.5 would take three
    host.reset()
    host.handlers["spin_wheel"] = lambda: 5

    names = ["base_unit", "initial_balance", "goal", "max_loss"]
    later = names[names.index(hostile_name):]
    kwargs = {"base_unit": fresh_float("2.5")}
    for name in names[1:]:
        if name != hostile_name:
            kwargs[name] = plain[name]
    restore = {name: plain[name] for name in later}
    kwargs[hostile(hostile_name, kwargs, restore,
                   lambda: [fresh_float("3.5") for _ in range(8)])] = plain[hostile_name]
    answer = CALL(Sorvane.Sorvane_Simulator, (), kwargs)
    assert (answer, host.count("spin_wheel")) == expected


@pytest.mark.parametrize("hostile_name", ["code_to_add", "target_line"])
def test_insertion_keeps_the_values_bound_before_a_hostile_keyword(tmp_path, capsys,
                                                                   hostile_name):
    path = tmp_path / "page.txt"
    path.write_text("one\nanchor\ntwo\n")
    values = {"file_path": str(path), "code_to_add": "".join(["BL", "OCK\n"]),
              "target_line": "".join(["anc", "hor"])}
    names = ["file_path", "code_to_add", "target_line"]
    kwargs = {}
    for name in names[:names.index(hostile_name)]:
        kwargs[name] = values.pop(name)
    for name in names[names.index(hostile_name) + 1:]:
        kwargs[name] = values[name]
    replacement = values.pop(hostile_name)
    restore = dict(values, **{hostile_name: replacement})  # the parameters after it
    kwargs[hostile(hostile_name, kwargs, restore,
                   lambda: ["".join(["XX", "XXX\n"]) for _ in range(8)]
                   + [str(tmp_path / "spot.txt") for _ in range(8)])] = replacement
    del replacement
    assert CALL(patcher.add_code_after_line, (), kwargs) is None
    assert capsys.readouterr().out == ""
    assert path.read_text() == "one\nanchorBLOCK\ntwo\n"
    assert not (tmp_path / "spot.txt").exists()  # the squatter, same length as the path
