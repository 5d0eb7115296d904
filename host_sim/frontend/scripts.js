// Kelvora Roulette front end: the strategy settings form.
//
// Each strategy has a toggle function that shows its options while it is the
// chosen strategy and makes them required. Saving stores the form's named
// fields; opened from disk, the page shows them under "Saved options". Served
// by the simulated host, the page also runs the host's session panel, which
// takes over Save and adds Start and Stop.

function formFields(form) {
    const data = {};
    new FormData(form).forEach(function (value, key) {
        data[key] = value;
    });
    return data;
}

function showStatus(text, refused) {
    const status = document.getElementById('form_status');
    status.textContent = text;
    status.classList.toggle('refused', Boolean(refused));
}

function saveFormData(event) {
    event.preventDefault();
    const data = formFields(event.target);
    document.getElementById('saved_form_data').textContent = JSON.stringify(data, null, 2);
    showStatus('Options saved.');
}

function toggleOrrinOptions() {
    const strategyDropdown = document.getElementById('option_menu_strategy');
    const orrinOptions = document.getElementById('orrin_container');
    const orrinInput = document.getElementById('option_menu_orrin');

    // Show/hide Orrin container when strategy changes
    strategyDropdown.addEventListener('change', function () {
        if (this.value === "Orrin") {
            orrinOptions.classList.remove('hidden');
            orrinInput.setAttribute('required', 'required');
        } else {
            orrinOptions.classList.add('hidden');
            orrinInput.selectedIndex = 0;
            orrinInput.removeAttribute('required');
        }
    });
}

function toggleQuillonOptions() {
    const strategyDropdown = document.getElementById('option_menu_strategy');
    const quillonOptions = document.getElementById('quillon_container');
    const quillonInput = document.getElementById('option_menu_quillon');
    const brindleOptions = document.getElementById('brindle_container');
    const brindleInput = document.getElementById('brindle_center_input');

    // Show/hide Quillon container when strategy changes
    strategyDropdown.addEventListener('change', function () {
        if (this.value === "Quillon") {
            quillonOptions.classList.remove('hidden');
            quillonInput.setAttribute('required', 'required');
        } else {
            quillonOptions.classList.add('hidden');
            quillonInput.selectedIndex = 0;
            quillonInput.removeAttribute('required');
            brindleOptions.classList.add('hidden');
            brindleInput.removeAttribute('required');
        }
    });

    // Show the lucky number only for the Brindle option
    quillonInput.addEventListener('change', function () {
        if (this.value === "Quillon Brindle") {
            brindleOptions.classList.remove('hidden');
            brindleInput.setAttribute('required', 'required');
        } else {
            brindleOptions.classList.add('hidden');
            brindleInput.removeAttribute('required');
            brindleInput.value = "";
        }
    });
}

document.getElementById('strategy_form').addEventListener('submit', saveFormData);
toggleOrrinOptions();
toggleQuillonOptions();
