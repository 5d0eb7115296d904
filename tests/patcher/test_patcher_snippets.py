"""code1 to code4 against what the host's files and the strategy engine rely on: the ids
and values the blocks share with each other, with the settings the session reads, and the
layout the insertion needs (each block a text of whole lines, the form and the script left
open for the host's repeated lines to close)."""

import re

import pytest

import Add_strategy_Sorvane as patcher
import Sorvane

HOST_DROPDOWN = "option_menu_strategy"  # the host's strategy menu, which code1 joins
HOST_INDENT = {"code1": 44, "code2": 36}  # where the host's page has its own lines


class Recording(dict):
    """Settings that record which keys process_data reads."""

    def __init__(self, items, read):
        super().__init__(items)
        self.read = read

    def get(self, key, default=None):
        self.read.append(key)
        return super().get(key, default)


def keys_read(option):
    """The settings keys the session reads when the form's select holds `option`."""
    read = []
    Sorvane.process_data(Recording({"option_menu_sorvane": option}, read))
    return read


def lines_of(name):
    code = getattr(patcher, name)
    return code[1:-1].split("\n")


def indent(line):
    return len(line) - len(line.lstrip(" "))


def form_ids():
    return re.findall(r'\bid ?="(\w+)"', patcher.code2)


def script_lookups():
    """{variable: id} of the script's document.getElementById constants."""
    return dict(re.findall(r"const (\w+) = document\.getElementById\('(\w+)'\);", patcher.code4))


def options():
    """(value, disabled and selected, label) of each <option> of the form's select."""
    return re.findall(
        r'<option value="([^"]*)"( disabled selected)?>([^<]+)</option>', patcher.code2
    )


@pytest.mark.parametrize("name", ["code1", "code2", "code3", "code4"])
def test_blocks_are_text_that_begins_and_ends_with_a_line_break(name):
    value = getattr(patcher, name)
    assert type(value) is str and value.startswith("\n") and value.endswith("\n")
    assert value.isascii() and "\r" not in value and "\t" not in value


def test_the_menu_entry_is_the_strategy_the_script_shows_its_form_for():
    (entry,) = lines_of("code1")
    value, label = re.fullmatch(r' *<option value="(\w+)">(\w+)</option>', entry).groups()
    assert indent(entry) == HOST_INDENT["code1"] and value == label
    # the script shows the form when the host's dropdown holds exactly that value
    assert re.search(
        rf"strategyDropdown.addEventListener\(\'change\', function \(\) {{\n"
        rf' +if \(this\.value === "{value}"\)',
        patcher.code4,
    )


def test_the_activation_calls_the_function_the_script_defines():
    (call,) = lines_of("code3")
    name = re.fullmatch(r"(\w+)\(\);", call).group(1)
    assert re.match(rf"\nfunction {name}\(\) {{\n", patcher.code4)


def test_the_form_saves_what_the_session_reads():
    # the select's values: a prompt that cannot be chosen, then one value for each set of
    # positions the session plays, which reads a different pair of keys for each
    values = [value for value, _, _ in options()]
    assert [bool(prompt) for _, prompt, _ in options()] == [True] + [False] * (len(values) - 1)
    assert values[0] == "" and all(label == value for value, _, label in options()[1:])
    read = {value: keys_read(value) for value in values}
    assert all(keys[0] == "option_menu_sorvane" for keys in read.values())
    pairs = {tuple(keys[1:]) for keys in read.values()}
    assert len(pairs) == len(values) - 1 == 2  # the prompt reads what one of them reads
    # the select is saved under the key the session reads first; each number input under
    # its own id, each one a key the session reads
    assert '<select id="option_menu_sorvane" name="option_menu_sorvane">' in patcher.code2
    inputs = re.findall(
        r'<input type="number" id="(\w+)" name="(\w+)" placeholder="[^"]+" '
        r'min="1" max="3">',
        patcher.code2,
    )
    assert all(id_ == name for id_, name in inputs)
    assert sorted(id_ for id_, _ in inputs) == sorted(key for pair in pairs for key in pair)


def test_the_script_reads_the_form_it_comes_with():
    lookups = script_lookups()
    ids = set(form_ids())
    assert set(lookups.values()) - ids == {HOST_DROPDOWN}
    # every field of the form, and the groups the script shows and hides
    fields = set(re.findall(r'<(?:input|select)[^>]* id="(\w+)"', patcher.code2))
    assert fields <= set(lookups.values())
    groups = set(re.findall(r"(\w+)\.classList\.(?:add|remove)\('hidden'\)", patcher.code4))
    assert {lookups[group] for group in groups} <= ids
    assert set(re.findall(r'class="(?:input-row )?hidden"', patcher.code2))
    # the texts it compares the option with are the select's values
    compared = set(re.findall(r'this\.value === "([^"]*)"', patcher.code4))
    values = {value for value, _, _ in options()}
    assert compared - values == set(re.findall(r'<option value="(\w+)">', patcher.code1))
    assert values - compared == {""}


def test_each_second_choice_is_checked_against_the_first():
    lookups = script_lookups()
    by_id = {id_: variable for variable, id_ in lookups.items()}
    for group in ("dozen", "column"):
        first, second = by_id[f"first_{group}_bet_sorvane"], by_id[f"second_{group}_bet_sorvane"]
        # an equal pair sets a message on the second input, any other clears it
        assert re.search(
            rf"if \({first}\.value === {second}\.value\) {{\n +{second}"
            rf"\.setCustomValidity\('[^']+'\);\n +}} else {{\n +{second}"
            rf"\.setCustomValidity\(''\);",
            patcher.code4,
        ), group


def expected_indents(texts, start):
    """The indentation each line has when every element sits one level (4 blanks) inside
    the last one still open; and the depth after the last line."""
    indents, depth = [], start
    for text in texts:
        depth -= 4 * text.startswith("</")
        indents.append(depth)
        opens = re.match(r"<(div|select)\b", text) and not text.endswith(("</div>", "</select>"))
        depth += 4 * bool(opens)
    return indents, depth


def test_option_form_layout():
    *lines, last = lines_of("code2")
    # The form starts at the host's indentation; it ends with the last container still
    # open and a line of blanks at the host's indentation, for the host's repeated line
    # to close it.
    indents, depth = expected_indents([line.strip() for line in lines], HOST_INDENT["code2"])
    assert [indent(line) for line in lines] == indents
    assert (depth, last) == (HOST_INDENT["code2"] + 4, " " * HOST_INDENT["code2"])
    assert patcher.code2.count("<div") - patcher.code2.count("</div>") == 1


def test_script_function_layout():
    lines = lines_of("code4")
    code = patcher.code4
    # 4 blanks a level, a comment at the level of the statement it precedes
    assert all(indent(line) % 4 == 0 for line in lines)
    comments = [i for i, line in enumerate(lines) if line.strip().startswith("//")]
    assert comments and all(indent(lines[i + 1]) == indent(lines[i]) for i in comments)
    # braces and parentheses balance line by line up to the end, where the last else
    # branch, the listener registration and the function stay open for the host's
    # repeated lines to close
    depths = list(_running_depths(lines))
    assert min(depths) >= 0
    assert code.count("{") - code.count("}") == 3 and code.count("(") - code.count(")") == 1
    assert indent(lines[-1]) == 4 * depths[-2]


def _running_depths(lines):
    depth = 0
    for line in lines:
        depth += line.count("{") - line.count("}")
        yield depth
