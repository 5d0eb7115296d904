#!/usr/bin/env python3
"""Fuzz target: read_data_from_file and process_data against the plain-Python twins
(testkit/twins.py), which look up os, json and open where the module looks them up.

The input is read as a recipe, not as the file itself: a JSON object made of the settings
form's keys (and others, repeated ones among them) with values of odd types and odd values
(the two options and near misses, numbers at their limits, nested containers, non-ASCII
text), written out in one of several ways (spacing, key order, escapes, a byte order mark,
another encoding, cut short, trailing bytes, or the raw input bytes), to a file reached by
one of the reader's paths (a str, bytes or path object; an empty file; a missing file; a
folder). What the module decodes then goes to process_data, and so does the recipe's
object itself, also as a dict subclass with its own get, or as an object that is no
mapping at all.
"""

import os
import pathlib
import sys

import atheris

# json's own Python code too: the module and the twins both decode through it
with atheris.instrument_imports(include=["json", "harness", "twins"]):
    import json
    import json.decoder
    import json.encoder
    import json.scanner
    from fuzz import harness
    from testkit import twins

import Sorvane

TWINS = twins.Twins(Sorvane)

WORK = pathlib.Path(harness.WORK)
FILE = WORK / "form_data.txt"
FOLDER = WORK / "a-folder"
FOLDER.mkdir(exist_ok=True)
MISSING = WORK / "missing" / "form_data.txt"

FORM_KEYS = [
    "option_menu_sorvane",
    "first_dozen_bet_sorvane",
    "second_dozen_bet_sorvane",
    "first_column_bet_sorvane",
    "second_column_bet_sorvane",
]
OTHER_KEYS = [
    "",
    "option_menu",
    "Option_menu_sorvane",
    "option_menu_sorvane ",
    "\u00e9t\u00e9",
    "first_dozen_bet_sorvane\x00",
    "0",
    "null",
]
OPTIONS = [
    "Sorvane Dozens",
    "Sorvane Columns",
    "sorvane dozens",
    "Sorvane Dozens ",
    "Sorvane\u00a0Dozens",
    "Sorvane Dozen",
    "",
    "Sorvane Dozens\x00",
]
NUMBERS = [
    0,
    1,
    2,
    3,
    4,
    -1,
    2**31,
    2**63,
    -(2**63) - 1,
    10**40,
    1.0,
    2.5,
    -0.0,
    1e308,
    float("inf"),
    float("-inf"),
    float("nan"),
    True,
    False,
]
ENCODINGS = ["utf-8", "utf-8-sig", "utf-16", "utf-16-le", "latin-1", "cp1252", "utf-32"]


@atheris.instrument_func
def value(fdp, depth):
    kind = fdp.ConsumeIntInRange(0, 10)
    if kind == 0:
        return fdp.PickValueInList(OPTIONS)
    if kind == 1:
        return fdp.PickValueInList(NUMBERS)
    if kind == 2:
        return fdp.ConsumeIntInRange(-10, 10)
    if kind == 3:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 12))
    if kind == 4:
        return str(fdp.ConsumeIntInRange(0, 4))  # a digit as text
    if kind == 5:
        return None
    if kind == 6:
        return fdp.ConsumeFloat()
    if kind == 7 and depth < 4:
        return [value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if kind == 8 and depth < 4:
        return dict(pairs(fdp, depth + 1))
    if kind == 9:
        return fdp.ConsumeBool()
    return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 20))


@atheris.instrument_func
def pairs(fdp, depth):
    """(key, value) pairs, the form's keys first among the choices; keys may repeat."""
    count = fdp.ConsumeIntInRange(0, 7)
    result = []
    for _ in range(count):
        if fdp.ConsumeIntInRange(0, 3):
            key = fdp.PickValueInList(FORM_KEYS)
        elif fdp.ConsumeBool():
            key = fdp.PickValueInList(OTHER_KEYS)
        else:
            key = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 8))
        if key == "option_menu_sorvane" and fdp.ConsumeBool():
            result.append((key, fdp.PickValueInList(OPTIONS)))
        else:
            result.append((key, value(fdp, depth)))
    return result


@atheris.instrument_func
def document(fdp):
    """The top-level value: mostly an object of the form's keys, sometimes anything."""
    if fdp.ConsumeIntInRange(0, 5):
        return pairs(fdp, 0), True
    return value(fdp, 0), False


@atheris.instrument_func
def text_of(fdp, top, is_pairs):
    """The document as JSON text, in one of several layouts."""
    layout = fdp.ConsumeIntInRange(0, 4)
    if not is_pairs:
        return json.dumps(top, ensure_ascii=fdp.ConsumeBool())
    if layout == 0:  # as written by hand: repeated keys stay repeated, last one wins
        return "{" + ", ".join(f"{json.dumps(k)}: {json.dumps(v)}" for k, v in top) + "}"
    if layout == 1:
        return json.dumps(dict(top), indent=fdp.ConsumeIntInRange(0, 4))
    if layout == 2:
        return json.dumps(dict(top), separators=(",", ":"), ensure_ascii=False)
    if layout == 3:
        return json.dumps(dict(top), sort_keys=fdp.ConsumeBool(), ensure_ascii=True)
    return "\r\n".join(json.dumps(dict(top), indent=1).splitlines())


@atheris.instrument_func
def file_bytes(fdp, text):
    """The file's bytes: the text encoded, perhaps cut, with something before or after."""
    how = fdp.ConsumeIntInRange(0, 7)
    if how == 0:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))  # raw bytes
    if how == 1:
        return b""
    try:
        data = text.encode(fdp.PickValueInList(ENCODINGS) if how == 2 else "utf-8")
    except UnicodeEncodeError:
        data = text.encode("utf-8", "surrogatepass")
    if how == 3:
        return data[: fdp.ConsumeIntInRange(0, len(data))]
    if how == 4:
        return data + fdp.PickValueInList([b"\n", b" ", b"{}", b"\x00", b"\xff", b"]", b"//"])
    if how == 5:
        return fdp.PickValueInList([b"\xef\xbb\xbf", b" \t\n", b"\n"]) + data
    return data


class OwnGet(dict):
    """A dict whose get answers the options and numbers of its own."""

    def __init__(self, items, answers):
        super().__init__(items)
        self.answers = answers

    def get(self, key, default=None):
        if not self.answers:
            raise LookupError(key)
        return self.answers.pop()


class NoMapping:
    def __init__(self, items):
        self.items = items


def alike(what, native, twin):
    harness.check(harness.outcome(native), harness.outcome(twin), what)


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    top, is_pairs = document(fdp)
    content = file_bytes(fdp, text_of(fdp, top, is_pairs))
    where = fdp.ConsumeIntInRange(0, 9)
    path = {7: MISSING, 8: FOLDER}.get(where, FILE)
    if path is FILE:
        FILE.write_bytes(content)
    path = {0: os.fsencode(path), 1: path}.get(where % 3, str(path))
    alike(
        "read_data_from_file",
        lambda: Sorvane.read_data_from_file(path),
        lambda: TWINS.read_data_from_file(path),
    )
    try:
        decoded = TWINS.read_data_from_file(path)
    except Exception:  # noqa: BLE001 - compared above
        decoded = None
    if decoded is not None:
        alike(
            "process_data",
            lambda: Sorvane.process_data(decoded),
            lambda: TWINS.process_data(decoded),
        )
    items = dict(top) if is_pairs else top
    shape = fdp.ConsumeIntInRange(0, 2)
    if shape == 1 and isinstance(items, dict):
        answers = [value(fdp, 3) for _ in range(fdp.ConsumeIntInRange(0, 3))]
        native = OwnGet(items, list(answers))
        twin = OwnGet(items, list(answers))
    elif shape == 2:
        native = twin = NoMapping(items)
    else:
        native = twin = items
    alike("process_data", lambda: Sorvane.process_data(native), lambda: TWINS.process_data(twin))


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
