"""The settings file: read_data_from_file and process_data."""

import builtins
import json

import pytest

import Sorvane
from testkit.support import UNDECODABLE


@pytest.fixture
def opened(monkeypatch):
    """Records the files the module opens (through the `open` it sees)."""
    files = []

    def recording_open(*args, **kwargs):
        handle = builtins.open(*args, **kwargs)
        files.append((args, handle))
        return handle

    monkeypatch.setattr(Sorvane, "open", recording_open, raising=False)
    return files


@pytest.mark.parametrize(
    "content, expected",
    [
        (
            '{"option_menu_sorvane": "Sorvane Dozens", "first_dozen_bet_sorvane": "1"}',
            {"option_menu_sorvane": "Sorvane Dozens", "first_dozen_bet_sorvane": "1"},
        ),
        ("null", None),
        ("[1, 2]", [1, 2]),
        ('{"a": 1.5}\n', {"a": 1.5}),
    ],
)
def test_reads_the_whole_document(tmp_path, opened, content, expected):
    path = tmp_path / "form_data.txt"
    path.write_text(content)
    assert Sorvane.read_data_from_file(str(path)) == expected
    assert opened[0][0] == (str(path), "r")
    assert opened[0][1].closed


def test_empty_file_is_none_and_not_opened(tmp_path, opened):
    path = tmp_path / "form_data.txt"
    path.write_text("")
    assert Sorvane.read_data_from_file(str(path)) is None
    assert opened == []


@pytest.mark.parametrize("content", ["\n", "{not json", "   "])
def test_invalid_json_raises_after_closing(tmp_path, opened, content):
    path = tmp_path / "form_data.txt"
    path.write_text(content)
    with pytest.raises(json.JSONDecodeError) as info:
        Sorvane.read_data_from_file(str(path))
    with pytest.raises(json.JSONDecodeError) as reference:
        json.loads(content)
    assert str(info.value) == str(reference.value)
    assert opened[0][1].closed


def test_undecodable_bytes_raise_the_decoding_error(tmp_path):
    path = tmp_path / "form_data.txt"
    path.write_bytes(b'{"a": "' + UNDECODABLE + b'"}')
    with pytest.raises(UnicodeDecodeError):
        Sorvane.read_data_from_file(str(path))


def test_missing_file_raises_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        Sorvane.read_data_from_file(str(tmp_path / "absent.txt"))


def test_error_from_close_replaces_the_pending_one(tmp_path, monkeypatch):
    path = tmp_path / "form_data.txt"
    path.write_text("{bad")

    class Handle:
        def __init__(self):
            self.inner = builtins.open(path)

        def read(self, *args):
            return self.inner.read(*args)

        def close(self):
            self.inner.close()
            raise OSError("close failed")

    monkeypatch.setattr(Sorvane, "open", lambda *args: Handle(), raising=False)
    with pytest.raises(OSError, match="close failed") as info:
        Sorvane.read_data_from_file(str(path))
    assert isinstance(info.value.__context__, json.JSONDecodeError)


def test_standard_functions_are_looked_up_at_call_time(tmp_path, monkeypatch):
    path = tmp_path / "form_data.txt"
    path.write_text("{}")

    class FakeJson:
        @staticmethod
        def load(file):
            return "replaced"

    monkeypatch.setattr(Sorvane, "json", FakeJson)
    assert Sorvane.read_data_from_file(str(path)) == "replaced"


class Recording(dict):
    """A mapping that records which keys were asked for."""

    def __init__(self, *args):
        super().__init__(*args)
        self.asked = []

    def get(self, key, default=None):
        self.asked.append(key)
        return super().get(key, default)


DOZEN_KEYS = ["option_menu_sorvane", "first_dozen_bet_sorvane", "second_dozen_bet_sorvane"]
COLUMN_KEYS = ["option_menu_sorvane", "first_column_bet_sorvane", "second_column_bet_sorvane"]
BOTH = {
    "first_dozen_bet_sorvane": "1",
    "second_dozen_bet_sorvane": "3",
    "first_column_bet_sorvane": 2,
    "second_column_bet_sorvane": 3,
}


@pytest.mark.parametrize(
    "data, expected, keys",
    [
        (
            {"option_menu_sorvane": "Sorvane Dozens", **BOTH},
            ("Sorvane Dozens", "1", "3"),
            DOZEN_KEYS,
        ),
        (
            {"option_menu_sorvane": "Sorvane Columns", **BOTH},
            ("Sorvane Columns", 2, 3),
            COLUMN_KEYS,
        ),
        ({}, (None, None, None), COLUMN_KEYS),
        ({"option_menu_sorvane": "sorvane dozens", **BOTH}, ("sorvane dozens", 2, 3), COLUMN_KEYS),
        ({"option_menu_sorvane": 1, **BOTH}, (1, 2, 3), COLUMN_KEYS),
    ],
)
def test_process_data_reads_the_keys_of_the_chosen_kind(data, expected, keys):
    mapping = Recording(data)
    result = Sorvane.process_data(mapping)
    assert type(result) is tuple and result == expected
    assert mapping.asked == keys


@pytest.mark.parametrize("data", [[1, 2], 3, None, "text"])
def test_process_data_needs_a_get_operation(data):
    with pytest.raises(AttributeError) as info:
        Sorvane.process_data(data)
    assert "'get'" in str(info.value)
