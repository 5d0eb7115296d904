"""Each function, on its success and error paths, leaves the allocated blocks flat."""
import itertools
import json
import types

import pytest

import Sorvane
from leakcheck import assert_no_leak, raising


@pytest.fixture
def files(tmp_path):
    paths = {}
    for name, content in {"ok": '{"option_menu_sorvane": "Sorvane Dozens"}', "empty": "",
                          "bad": "{bad"}.items():
        paths[name] = str(tmp_path / name)
        (tmp_path / name).write_text(content)
    paths["missing"] = str(tmp_path / "missing")
    return paths


def test_settings_functions(files):
    read = Sorvane.read_data_from_file
    assert_no_leak(lambda: read(files["ok"]))
    assert_no_leak(lambda: read(files["empty"]))
    assert_no_leak(raising(lambda: read(files["bad"]), json.JSONDecodeError))
    assert_no_leak(raising(lambda: read(files["missing"]), FileNotFoundError))
    assert_no_leak(lambda: Sorvane.process_data({"option_menu_sorvane": "Sorvane Dozens"}))
    assert_no_leak(lambda: Sorvane.process_data({}))
    assert_no_leak(raising(lambda: Sorvane.process_data([]), AttributeError))


class Discard:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def quiet(monkeypatch):
    """Progress lines go nowhere (capturing them would grow memory)."""
    monkeypatch.setattr("sys.stdout", Discard())


def unrecorded_wheel(monkeypatch, pockets):
    wheel = types.SimpleNamespace(spin_wheel=itertools.cycle(pockets).__next__)
    monkeypatch.setattr(Sorvane, "Percentages", wheel)
    return wheel


def test_simulator(monkeypatch):
    wheel = unrecorded_wheel(monkeypatch, [5, 0, 20, 36, 13, 1.5, None])
    sim = Sorvane.Sorvane_Simulator
    assert_no_leak(lambda: sim(1, 100, 10, 50))
    assert_no_leak(lambda: sim(0.1, 100.25, 3, 50.5))
    assert_no_leak(lambda: sim(1, 10**30, 10, 10**40))
    assert_no_leak(raising(lambda: sim(0, 100, 10, 50), ValueError))
    assert_no_leak(raising(lambda: sim(1, "100", 10, 50), TypeError))
    assert_no_leak(raising(lambda: sim(1, 100, 10), TypeError))
    assert_no_leak(raising(lambda: sim(1, 100, 10, 50, bogus=1), TypeError))
    assert_no_leak(raising(lambda: sim(1, 100, 10, max_loss=1, goal=2), TypeError))

    def jammed():
        raise RuntimeError("jammed")

    wheel.spin_wheel = jammed
    assert_no_leak(raising(lambda: sim(1, 100, 10, 50), RuntimeError))


def test_estimate_and_search(monkeypatch, quiet):
    units = types.SimpleNamespace(get_base_units=lambda *args: [1, 2, 500])
    monkeypatch.setattr(Sorvane, "Rotamat", units)
    monkeypatch.setattr(Sorvane, "Sorvane_Simulator", lambda *args: "yes")
    assert_no_leak(lambda: Sorvane.Sorvane_Percentage(1, 100, 10, 50), rounds=3, calls_per_round=5)
    assert_no_leak(lambda: Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "u", 100, 10, 50),
                   rounds=3, calls_per_round=3)
    units.get_base_units = lambda *args: []
    assert_no_leak(raising(lambda: Sorvane.Sorvane_Optimal_Base_Unit("c", "t", "u", 1, 1, 1),
                           ValueError))
