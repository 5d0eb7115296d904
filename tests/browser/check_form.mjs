// Loads a patched host page in headless Chromium and walks the Sorvane option
// form through its states, as a user would: choosing from the menus, typing
// numbers and leaving the field, pressing Start.
//
// Usage: node check_form.mjs /path/to/index.html
// Exits 0 after printing "N passed, 0 failed"; any failed check exits 1.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const page_path = process.argv[2];
if (!page_path) {
    console.error('usage: node check_form.mjs INDEX_HTML');
    process.exit(2);
}

const FLAGS = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];
const MESSAGE = 'The second choice must be different from the first one!';
const FIELDS = ['option_menu_sorvane', 'first_dozen_bet_sorvane', 'second_dozen_bet_sorvane',
                'first_column_bet_sorvane', 'second_column_bet_sorvane'];

const OFF = { container: false, option: '', dozens: false, columns: false, required: [] };
const CHOSEN = { ...OFF, container: true, required: ['option_menu_sorvane'] };
const DOZENS = {
    container: true, option: 'Sorvane Dozens', dozens: true, columns: false,
    required: ['option_menu_sorvane', 'first_dozen_bet_sorvane', 'second_dozen_bet_sorvane'],
};
const COLUMNS = {
    container: true, option: 'Sorvane Columns', dozens: false, columns: true,
    required: ['option_menu_sorvane', 'first_column_bet_sorvane', 'second_column_bet_sorvane'],
};

let passed = 0;
function check(name, actual, expected) {
    try {
        assert.deepStrictEqual(actual, expected);
    } catch (error) {
        error.message = `${name}: ${error.message}`;
        throw error;
    }
    passed += 1;
}

const profile = mkdtempSync(path.join(tmpdir(), 'sorvane-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.SORVANE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
});
const errors = [];
try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (error) => errors.push(`page error: ${error.message}`));
    page.on('console', (message) => {
        if (message.type() === 'error') errors.push(`console error: ${message.text()}`);
    });
    await page.goto(pathToFileURL(page_path).href);

    const state = () => page.evaluate((fields) => {
        const el = (id) => document.getElementById(id);
        return {
            container: el('sorvane_container').checkVisibility(),
            option: el('option_menu_sorvane').value,
            dozens: el('sorvane_dozens_options').checkVisibility(),
            columns: el('sorvane_columns_options').checkVisibility(),
            required: fields.filter((id) => el(id).hasAttribute('required')),
        };
    }, FIELDS);
    const message = (id) => page.evaluate((id) => document.getElementById(id).validationMessage, id);
    const visible = (id) => page.evaluate((id) => document.getElementById(id).checkVisibility(), id);
    const type = async (id, value) => {
        await page.fill(`#${id}`, value);
        await page.press(`#${id}`, 'Tab');  // leaving the field commits it: a change event
    };
    const strategy = (value) => page.selectOption('#option_menu_strategy', value);
    const option = (value) => page.selectOption('#option_menu_sorvane', value);

    // The patched page: one Sorvane entry right after Quillon, the form inside the
    // strategy fieldset and closed before the host's next element, no id twice.
    check('page structure', await page.evaluate(() => {
        const menu = [...document.getElementById('option_menu_strategy').options].map((o) => o.value);
        const ids = [...document.querySelectorAll('[id]')].map((e) => e.id);
        const columns = document.getElementById('sorvane_columns_options');
        return {
            menu,
            duplicates: ids.filter((id, i) => ids.indexOf(id) !== i),
            fieldset: columns.closest('fieldset').id,
            nextOfForm: columns.nextElementSibling,
            actionsInside: document.querySelector('.actions').closest('fieldset'),
            labels: [...document.getElementById('option_menu_sorvane').options].map((o) => o.text),
        };
    }), {
        menu: ['', 'Orrin', 'Quillon', 'Sorvane'],
        duplicates: [],
        fieldset: 'strategy_settings',
        nextOfForm: null,
        actionsInside: null,
        labels: ['Select a Sorvane option:', 'Sorvane Dozens', 'Sorvane Columns'],
    });

    check('page loaded: off', await state(), OFF);
    await strategy('Sorvane');
    check('Sorvane chosen', await state(), CHOSEN);
    check('option menu required as "required"',
          await page.getAttribute('#option_menu_sorvane', 'required'), 'required');
    await option('Sorvane Dozens');
    check('dozens', await state(), DOZENS);

    // The pair check runs on change events only and compares the texts.
    await page.evaluate(() => {
        document.getElementById('first_dozen_bet_sorvane').value = '2';
        document.getElementById('second_dozen_bet_sorvane').value = '2';
    });
    check('values set by a script are not compared', await message('second_dozen_bet_sorvane'), '');
    await page.fill('#first_dozen_bet_sorvane', '');
    await page.fill('#second_dozen_bet_sorvane', '');
    await type('second_dozen_bet_sorvane', '1');
    check('different dozens', await message('second_dozen_bet_sorvane'), '');
    await type('second_dozen_bet_sorvane', '');
    check('two empty dozens count as equal', await message('second_dozen_bet_sorvane'), MESSAGE);
    await type('first_dozen_bet_sorvane', '2');
    await type('second_dozen_bet_sorvane', '2');
    check('equal dozens', await message('second_dozen_bet_sorvane'), MESSAGE);
    check('the form is invalid', await page.evaluate(
        () => document.getElementById('strategy_form').checkValidity()), false);
    await type('first_dozen_bet_sorvane', '3');
    check('a change of the first field clears it', await message('second_dozen_bet_sorvane'), '');
    await type('second_dozen_bet_sorvane', '3');
    check('equal again', await message('second_dozen_bet_sorvane'), MESSAGE);

    await option('Sorvane Columns');
    check('columns', await state(), COLUMNS);
    check('the dozens message stays', await message('second_dozen_bet_sorvane'), MESSAGE);
    await type('first_column_bet_sorvane', '1');
    await type('second_column_bet_sorvane', '1');
    check('equal columns', await message('second_column_bet_sorvane'), MESSAGE);
    await option('Sorvane Dozens');
    check('dozens again', await state(), DOZENS);
    check('the columns message stays', await message('second_column_bet_sorvane'), MESSAGE);

    // Any other value of the option menu: both groups hidden, the four fields
    // free, both messages cleared. Only a script can pick the placeholder.
    await page.evaluate(() => {
        const menu = document.getElementById('option_menu_sorvane');
        menu.selectedIndex = 0;
        menu.dispatchEvent(new Event('change'));
    });
    check('no option', await state(), CHOSEN);
    check('messages cleared', [await message('second_dozen_bet_sorvane'),
                               await message('second_column_bet_sorvane')], ['', '']);

    // Away from Sorvane: off from any state, numbers kept, messages cleared.
    await option('Sorvane Columns');
    await type('second_column_bet_sorvane', '3');
    await type('second_column_bet_sorvane', '1');
    check('columns with a message', await message('second_column_bet_sorvane'), MESSAGE);
    await strategy('Orrin');
    check('another strategy: off', await state(), OFF);
    check('numbers kept', await page.evaluate((ids) => ids.map((id) => document.getElementById(id).value),
                                        FIELDS.slice(1)), ['3', '3', '1', '1']);
    check('messages cleared on leaving', [await message('second_dozen_bet_sorvane'),
                                          await message('second_column_bet_sorvane')], ['', '']);
    check("the host's Orrin options", [await visible('orrin_container'),
        await page.getAttribute('#option_menu_orrin', 'required')], [true, 'required']);
    await strategy('Sorvane');
    check('back to Sorvane: groups stay hidden', await state(), CHOSEN);
    check("Orrin's options hidden again", await visible('orrin_container'), false);

    // The browser's own checks of a number field: 1, 2 or 3 only.
    await option('Sorvane Dozens');
    const validity = async (value) => {
        await type('first_dozen_bet_sorvane', value);
        return page.evaluate(() => {
            const v = document.getElementById('first_dozen_bet_sorvane').validity;
            return [v.valid, v.rangeOverflow, v.rangeUnderflow, v.stepMismatch];
        });
    };
    check('4 is too large', await validity('4'), [false, true, false, false]);
    check('0 is too small', await validity('0'), [false, false, true, false]);
    check('1.5 is no whole number', await validity('1.5'), [false, false, false, true]);
    check('2 is fine', await validity('2'), [true, false, false, false]);

    // The host's Quillon options: its last listener closes after the brindle reset.
    await strategy('Quillon');
    check('Quillon: Sorvane off', await state(), OFF);
    await page.selectOption('#option_menu_quillon', 'Quillon Brindle');
    check('brindle shown and required', [await visible('brindle_container'),
        await page.getAttribute('#brindle_center_input', 'required')], [true, 'required']);
    await type('brindle_center_input', '17');
    await page.selectOption('#option_menu_quillon', 'Quillon Sweep');
    check('brindle hidden and reset', [await visible('brindle_container'),
        await page.inputValue('#brindle_center_input')], [false, '']);

    // Starting: an invalid Sorvane form blocks it, a valid one is saved by the host.
    await page.fill('#base_unit', '0.5');
    await page.fill('#goal', '20');
    await page.fill('#loss_limit', '50');
    await strategy('Sorvane');
    await option('Sorvane Dozens');
    await type('first_dozen_bet_sorvane', '1');
    await type('second_dozen_bet_sorvane', '1');
    await page.click('#start_button');
    check('equal dozens block the start', await page.textContent('#saved_form_data'), '');
    check('the browser names the message', await page.evaluate(
        () => [...document.querySelectorAll('#strategy_form input:invalid, #strategy_form select:invalid')]
            .map((e) => [e.id, e.validationMessage])), [['second_dozen_bet_sorvane', MESSAGE]]);
    await type('second_dozen_bet_sorvane', '3');
    await page.click('#start_button');
    check('the host saved the form', JSON.parse(await page.textContent('#saved_form_data')), {
        base_unit: '0.5',
        goal: '20',
        loss_limit: '50',
        option_menu_strategy: 'Sorvane',
        option_menu_sorvane: 'Sorvane Dozens',
        first_dozen_bet_sorvane: '1',
        second_dozen_bet_sorvane: '3',
        first_column_bet_sorvane: '1',
        second_column_bet_sorvane: '1',
        brindle_center: '',
    });
    check('status', await page.textContent('#form_status'), 'Options saved.');
    check('no script errors', errors, []);
} finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, 0 failed`);
