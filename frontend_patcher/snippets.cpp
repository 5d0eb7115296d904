// The four text blocks the installation writes into the host's front end:
// code1 the strategy-menu entry, code2 the option form, code3 the call of
// the form's script function, code4 that function. One literal per line,
// blanks included, so that the indentation stays visible.
//
// code2 and code4 stop short of their last closing lines on purpose: the
// insertion repeats the host lines between the anchor and the block right
// after the block, and those copies close them (the end tag of the columns
// group; the end of the last else branch, of the listener registration and
// of the function).
#include "patcher.hpp"

namespace sorvane::patcher {

namespace {

// clang-format off
const char code1[] =
    "\n"
    "                                            <option value=\"Sorvane\">Sorvane</option>\n";

// One div is left open at the end: the text has seven opening and six closing div tags, and the
// copied host line supplies the seventh. The same count drives the removal: from the
// sorvane_columns_options line it runs 1, 2, 1, 2, 1 and reaches 0 only at that copied end tag,
// which goes with the block. A start marker found again on an inner line resets the count there,
// so it must be specific: sorvane_container alone also matches first_dozen_bet_sorvane_container.
// The ids and option values are looked up or compared literally in code4, and the placeholder
// option must stay first because code4 resets the menu with selectedIndex 0.
const char code2[] =
    "\n"
    "                                    <div id=\"sorvane_container\" class=\"hidden\">\n"
    "                                        <select id=\"option_menu_sorvane\" name=\"option_menu_sorvane\">\n"
    "                                            <option value=\"\" disabled selected>Select a Sorvane option:</option>\n"
    "                                            <option value=\"Sorvane Dozens\">Sorvane Dozens</option>\n"
    "                                            <option value=\"Sorvane Columns\">Sorvane Columns</option>\n"
    "                                        </select>\n"
    "                                    </div>\n"
    "                                    <div id =\"sorvane_dozens_options\" class=\"input-row hidden\">\n"
    "                                        <div id=\"first_dozen_bet_sorvane_container\">\n"
    "                                            <input type=\"number\" id=\"first_dozen_bet_sorvane\" name=\"first_dozen_bet_sorvane\" placeholder=\"Select a dozen\" min=\"1\" max=\"3\">\n"
    "                                        </div>\n"
    "                                        <div id=\"second_dozen_bet_sorvane_container\">\n"
    "                                            <input type=\"number\" id=\"second_dozen_bet_sorvane\" name=\"second_dozen_bet_sorvane\" placeholder=\"Select another dozen\" min=\"1\" max=\"3\">\n"
    "                                        </div>\n"
    "                                    </div>\n"
    "                                    <div id =\"sorvane_columns_options\" class=\"input-row hidden\">\n"
    "                                        <div id=\"first_column_bet_container_sorvane\">\n"
    "                                            <input type=\"number\" id=\"first_column_bet_sorvane\" name=\"first_column_bet_sorvane\" placeholder=\"Select a column\" min=\"1\" max=\"3\">\n"
    "                                        </div>\n"
    "                                        <div id=\"second_column_bet_sorvane_container\">\n"
    "                                            <input type=\"number\" id=\"second_column_bet_sorvane\" name=\"second_column_bet_sorvane\" placeholder=\"Select another column\" min=\"1\" max=\"3\">\n"
    "                                        </div>\n"
    "                                    \n";

// The leading newline matters when the anchor line itself is the insertion point (following is 0):
// the anchor has lost its own newline by then, and this one ends it; after copied lines it gives
// an empty line instead. The call must run once, after the form exists: getElementById gives null
// for a missing element, and a second call would register every listener again. With no brace on
// its line, the brace count is 0 at once, so a matching marker removes this line only. A marker of
// toggleSorvaneOptions() also matches the first line of code4, whereas one ending in the semicolon
// does not.
const char code3[] =
    "\n"
    "toggleSorvaneOptions();\n";

// Three braces are still open at the end (the else branch, the listener and the function), so the
// three host lines repeated after the block must close them in that order; the removal count then
// goes 3, 2, 1, 0. It counts braces in strings and comments too, so any added there must balance.
// Each literal needs its newline, or a script comment would swallow the next statement. The
// required attribute follows visibility because a browser refuses to submit a form whose hidden
// required field is empty. Setting selectedIndex from script fires no change event, so the
// strategy listener hides both groups and clears their attributes itself.
const char code4[] =
    "\n"
    "function toggleSorvaneOptions() {\n"
    "    const strategyDropdown = document.getElementById('option_menu_strategy');\n"
    "    const sorvaneOptions = document.getElementById('sorvane_container');\n"
    "    const sorvaneInput = document.getElementById('option_menu_sorvane');\n"
    "    const sorvaneDozens = document.getElementById('sorvane_dozens_options');\n"
    "    const sorvaneFirstDozenInput = document.getElementById('first_dozen_bet_sorvane');\n"
    "    const sorvaneSecondDozenInput = document.getElementById('second_dozen_bet_sorvane');\n"
    "    const sorvaneColumns = document.getElementById('sorvane_columns_options');\n"
    "    const sorvaneFirstColumnInput = document.getElementById('first_column_bet_sorvane');\n"
    "    const sorvaneSecondColumnInput = document.getElementById('second_column_bet_sorvane');\n"
    "\n"
    "    // ========== ADD THESE EVENT LISTENERS FOR DOZENS ==========\n"
    "    function validateDozens() {\n"
    "        if (sorvaneFirstDozenInput.value === sorvaneSecondDozenInput.value) {\n"
    "            sorvaneSecondDozenInput.setCustomValidity('The second choice must be different from the first one!');\n"
    "        } else {\n"
    "            sorvaneSecondDozenInput.setCustomValidity('');\n"
    "        }\n"
    "    }\n"
    "    sorvaneFirstDozenInput.addEventListener('change', validateDozens);\n"
    "    sorvaneSecondDozenInput.addEventListener('change', validateDozens);\n"
    "\n"
    "    // ========== ADD THESE EVENT LISTENERS FOR COLUMNS ==========\n"
    "    function validateColumns() {\n"
    "        if (sorvaneFirstColumnInput.value === sorvaneSecondColumnInput.value) {\n"
    "            sorvaneSecondColumnInput.setCustomValidity('The second choice must be different from the first one!');\n"
    "        } else {\n"
    "            sorvaneSecondColumnInput.setCustomValidity('');\n"
    "        }\n"
    "    }\n"
    "    sorvaneFirstColumnInput.addEventListener('change', validateColumns);\n"
    "    sorvaneSecondColumnInput.addEventListener('change', validateColumns);\n"
    "\n"
    "    // Show/hide Quillon container when strategy changes\n"
    "    strategyDropdown.addEventListener('change', function () {\n"
    "        if (this.value === \"Sorvane\") {\n"
    "            sorvaneOptions.classList.remove('hidden');\n"
    "            sorvaneInput.setAttribute('required', 'required');\n"
    "        } else {\n"
    "            // Reset everything\n"
    "            sorvaneOptions.classList.add('hidden');\n"
    "            sorvaneInput.selectedIndex = 0;\n"
    "            sorvaneInput.removeAttribute('required');\n"
    "            sorvaneDozens.classList.add('hidden');\n"
    "            sorvaneColumns.classList.add('hidden');\n"
    "            sorvaneFirstColumnInput.removeAttribute('required');\n"
    "            sorvaneSecondColumnInput.removeAttribute('required');\n"
    "            sorvaneFirstDozenInput.removeAttribute('required');\n"
    "            sorvaneSecondDozenInput.removeAttribute('required');\n"
    "            // Clear any custom validity\n"
    "            sorvaneSecondDozenInput.setCustomValidity('');\n"
    "            sorvaneSecondColumnInput.setCustomValidity('');\n"
    "        }\n"
    "    });\n"
    "\n"
    "    // Show/hide dozens vs columns when Quillon option changes\n"
    "    sorvaneInput.addEventListener('change', function () {\n"
    "        if (this.value === \"Sorvane Dozens\") {\n"
    "            sorvaneDozens.classList.remove('hidden');\n"
    "            sorvaneColumns.classList.add('hidden');\n"
    "            sorvaneFirstDozenInput.setAttribute('required', 'required');\n"
    "            sorvaneSecondDozenInput.setAttribute('required', 'required');\n"
    "            sorvaneFirstColumnInput.removeAttribute('required');\n"
    "            sorvaneSecondColumnInput.removeAttribute('required');\n"
    "        } else if (this.value === \"Sorvane Columns\") {\n"
    "            sorvaneColumns.classList.remove('hidden');\n"
    "            sorvaneDozens.classList.add('hidden');\n"
    "            sorvaneFirstColumnInput.setAttribute('required', 'required');\n"
    "            sorvaneSecondColumnInput.setAttribute('required', 'required');\n"
    "            sorvaneFirstDozenInput.removeAttribute('required');\n"
    "            sorvaneSecondDozenInput.removeAttribute('required');\n"
    "        } else {\n"
    "            // Hide both if neither \"Dozens\" nor \"Columns\" is selected\n"
    "            sorvaneDozens.classList.add('hidden');\n"
    "            sorvaneColumns.classList.add('hidden');\n"
    "            sorvaneFirstDozenInput.removeAttribute('required');\n"
    "            sorvaneSecondDozenInput.removeAttribute('required');\n"
    "            sorvaneFirstColumnInput.removeAttribute('required');\n"
    "            sorvaneSecondColumnInput.removeAttribute('required');\n"
    "            // Clear any custom validity\n"
    "            sorvaneSecondDozenInput.setCustomValidity('');\n"
    "            sorvaneSecondColumnInput.setCustomValidity('');\n";
// clang-format on

}  // namespace

// The order is the contract: block codeN sits at index N - 1, so code4 is snippets[3], and
// swapping entries would send a text to the wrong anchor. A const array at namespace scope has
// internal linkage by default; the extern declaration in patcher.hpp, included above, is what
// makes this one visible to other sources. The block arrays themselves stay private and are
// reached through these pointers, which carry no length, so a text ends at its first NUL and must
// not contain one. The pointers are constant-initialized and can be read at any time, even during
// start-up.
const char* const snippets[4] = {code1, code2, code3, code4};

}  // namespace sorvane::patcher
