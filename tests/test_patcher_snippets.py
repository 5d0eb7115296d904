"""The text of code1 to code4, checked against the layout the host's files rely on."""
import re

import pytest

import Add_strategy_Sorvane as patcher


def test_menu_entry_and_activation_call():
    assert patcher.code1 == "\n" + " " * 44 + '<option value="Sorvane">Sorvane</option>\n'
    assert patcher.code3 == "\ntoggleSorvaneOptions();\n"


# The form's fields: what the host's page saves under these ids is what the session reads
# from the settings file, and the option values are the texts it compares.
OPTION_VALUES = ["", "Sorvane Dozens", "Sorvane Columns"]
NUMBER_FIELDS = ["first_dozen_bet_sorvane", "second_dozen_bet_sorvane",
                 "first_column_bet_sorvane", "second_column_bet_sorvane"]
CONTAINERS = ["sorvane_container", "sorvane_dozens_options", "first_dozen_bet_sorvane_container",
              "second_dozen_bet_sorvane_container", "sorvane_columns_options",
              "first_column_bet_container_sorvane", "second_column_bet_sorvane_container"]


def form_lines():
    code = patcher.code2
    assert code.startswith("\n") and code.endswith("\n")
    return [(len(line) - len(line.lstrip(" ")), line.strip()) for line in code[1:-1].split("\n")]


def test_option_form_fields():
    code = patcher.code2
    lines = [text for _, text in form_lines()]
    assert '<select id="option_menu_sorvane" name="option_menu_sorvane">' in lines
    options = [re.fullmatch(r'<option value="([^"]*)"( disabled selected)?>([^<]+)</option>', line)
               for line in lines if line.startswith("<option")]
    assert [m.group(1) for m in options] == OPTION_VALUES
    # the prompt comes first, cannot be chosen, and is what an untouched form shows
    assert [bool(m.group(2)) for m in options] == [True, False, False]
    assert [m.group(3) for m in options[1:]] == OPTION_VALUES[1:]
    inputs = [re.fullmatch(r'<input type="number" id="(\w+)" name="(\w+)" placeholder="([^"]+)" '
                           r'min="1" max="3">', line) for line in lines if line.startswith("<input")]
    assert [(m.group(1), m.group(2)) for m in inputs] == [(f, f) for f in NUMBER_FIELDS]
    assert [("dozen" in m.group(3), "column" in m.group(3)) for m in inputs] == \
        [(True, False)] * 2 + [(False, True)] * 2
    assert re.findall(r'<div id ?="(\w+)"', code) == CONTAINERS
    assert re.findall(r'class="([^"]*)"', code) == ["hidden"] + ["input-row hidden"] * 2
    assert lines[0] == '<div id="sorvane_container" class="hidden">'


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
    *lines, last = form_lines()
    # The form starts at the host's indentation of 36 blanks; it ends with the columns'
    # container still open and a line of 36 blanks, for the host's repeated line to close.
    indents, depth = expected_indents([text for _, text in lines], 36)
    assert [indent for indent, _ in lines] == indents
    assert (depth, last) == (40, (36, ""))
    assert patcher.code2.count("<div") - patcher.code2.count("</div>") == 1


LOOKUPS = [
    ("strategyDropdown", "option_menu_strategy"), ("sorvaneOptions", "sorvane_container"),
    ("sorvaneInput", "option_menu_sorvane"), ("sorvaneDozens", "sorvane_dozens_options"),
    ("sorvaneFirstDozenInput", "first_dozen_bet_sorvane"),
    ("sorvaneSecondDozenInput", "second_dozen_bet_sorvane"),
    ("sorvaneColumns", "sorvane_columns_options"),
    ("sorvaneFirstColumnInput", "first_column_bet_sorvane"),
    ("sorvaneSecondColumnInput", "second_column_bet_sorvane"),
]
COMMENTS = [
    "// ========== ADD THESE EVENT LISTENERS FOR DOZENS ==========",
    "// ========== ADD THESE EVENT LISTENERS FOR COLUMNS ==========",
    "// Show/hide Quillon container when strategy changes",
    "// Reset everything",
    "// Clear any custom validity",
    "// Show/hide dozens vs columns when Quillon option changes",
    '// Hide both if neither "Dozens" nor "Columns" is selected',
    "// Clear any custom validity",
]


def test_script_function_layout():
    code = patcher.code4
    assert code.startswith("\nfunction toggleSorvaneOptions() {\n") and code.endswith("');\n")
    lines = code[1:-1].split("\n")
    lookups = [re.fullmatch(r"    const (\w+) = document\.getElementById\('(\w+)'\);", line)
               for line in lines[1:10]]
    assert [m.groups() for m in lookups if m] == LOOKUPS
    assert [i for i, line in enumerate(lines) if line == ""] == [10, 21, 32, 54]
    comments = [(i, line.strip()) for i, line in enumerate(lines) if line.strip().startswith("//")]
    assert [text for _, text in comments] == COMMENTS
    # each comment at the indentation of the statement that follows
    indent = [len(line) - len(line.lstrip()) for line in lines]
    assert [indent[i + 1] for i, _ in comments] == [indent[i] for i, _ in comments]
    assert all((len(line) - len(line.lstrip())) % 4 == 0 for line in lines)
    assert sorted(set(re.findall(r'"([^"]*)"', code.replace(COMMENTS[6], "")))) == \
        ["Sorvane", "Sorvane Columns", "Sorvane Dozens"]
    assert lines[-2:] == ["            sorvaneSecondDozenInput.setCustomValidity('');",
                          "            sorvaneSecondColumnInput.setCustomValidity('');"]
    assert code.count("'The second choice must be different from the first one!'") == 2
    # The else branch, the listener registration and the function stay open.
    assert code.count("{") - code.count("}") == 3 and code.count("(") - code.count(")") == 1


@pytest.mark.parametrize("name", ["code1", "code2", "code3", "code4"])
def test_blocks_are_text_that_begins_and_ends_with_a_line_break(name):
    value = getattr(patcher, name)
    assert type(value) is str and value.startswith("\n") and value.endswith("\n")
    assert value.isascii() and "\r" not in value and "\t" not in value
