"""The text of code1 to code4, checked against the layout the host's files rely on."""
import re

import pytest

import Add_strategy_Sorvane as patcher


def test_menu_entry_and_activation_call():
    assert patcher.code1 == "\n" + " " * 44 + '<option value="Sorvane">Sorvane</option>\n'
    assert patcher.code3 == "\ntoggleSorvaneOptions();\n"


def number(field, placeholder):
    return (f'<input type="number" id="{field}" name="{field}" placeholder="{placeholder}" '
            'min="1" max="3">')


CODE2 = [
    (36, '<div id="sorvane_container" class="hidden">'),
    (40, '<select id="option_menu_sorvane" name="option_menu_sorvane">'),
    (44, '<option value="" disabled selected>Select a Sorvane option:</option>'),
    (44, '<option value="Sorvane Dozens">Sorvane Dozens</option>'),
    (44, '<option value="Sorvane Columns">Sorvane Columns</option>'),
    (40, "</select>"),
    (36, "</div>"),
    (36, '<div id ="sorvane_dozens_options" class="input-row hidden">'),
    (40, '<div id="first_dozen_bet_sorvane_container">'),
    (44, number("first_dozen_bet_sorvane", "Select a dozen")),
    (40, "</div>"),
    (40, '<div id="second_dozen_bet_sorvane_container">'),
    (44, number("second_dozen_bet_sorvane", "Select another dozen")),
    (40, "</div>"),
    (36, "</div>"),
    (36, '<div id ="sorvane_columns_options" class="input-row hidden">'),
    (40, '<div id="first_column_bet_container_sorvane">'),
    (44, number("first_column_bet_sorvane", "Select a column")),
    (40, "</div>"),
    (40, '<div id="second_column_bet_sorvane_container">'),
    (44, number("second_column_bet_sorvane", "Select another column")),
    (40, "</div>"),
    (36, ""),
]


def test_option_form_lines():
    assert patcher.code2 == "\n" + "".join(" " * indent + text + "\n" for indent, text in CODE2)
    # One container stays open for the host's repeated line to close.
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
    for i, _ in comments:  # at the indentation of the statement that follows
        indent = len(lines[i]) - len(lines[i].lstrip())
        assert len(lines[i + 1]) - len(lines[i + 1].lstrip()) == indent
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
