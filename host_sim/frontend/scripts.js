// Kelvora Roulette front end: the strategy settings form and the session panel.
//
// Each strategy has a toggle function that shows its options while it is the
// chosen strategy and makes them required. Saving stores the form's named
// fields. Opened from disk, the page shows them under "Saved options" (Save
// and Start both save). Served by the host, Save posts them to the host,
// which writes the settings file; Start asks the host to start a session
// with the base unit, goal and loss limit, and the session reads its options
// from that file (it waits for a Save when the file is empty); Stop ends it.
// The session panel follows the session by polling the host.

const hostServed = location.protocol === 'http:' || location.protocol === 'https:';
// The host's token, which it puts in the page it serves and asks back with every Save, Start and Stop.
const hostToken = (document.querySelector('meta[name="host-token"]') || {}).content || '';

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
    if (hostServed) {
        hostControl(event);
        return;
    }
    const data = formFields(event.target);
    document.getElementById('saved_form_data').textContent = JSON.stringify(data, null, 2);
    showStatus('Options saved.');
}

async function postToHost(path, data) {
    try {
        const response = await fetch(path, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Host-Token': hostToken },
            body: JSON.stringify(data),
        });
        const answer = await response.json();
        showStatus(answer.message || answer.error, !response.ok);
        return response.ok;
    } catch (error) {
        showStatus('The host does not answer: ' + error.message, true);
        return false;
    }
}

function hostControl(event) {
    const form = event.target;
    if (event.submitter && event.submitter.id === 'start_button') {
        // Start needs only the session's money values; the strategy's options
        // reach the session through the settings file.
        const money = ['base_unit', 'goal', 'loss_limit'].map((id) => document.getElementById(id));
        if (!money.every((input) => input.reportValidity())) {
            return;
        }
        postToHost('/api/start', {
            base_unit: money[0].value, goal: money[1].value, loss_limit: money[2].value,
        }).then(function (ok) {
            if (ok) {
                followSession();
            }
        });
    } else {
        postToHost('/api/options', formFields(form)).then(function () {
            followSession();
        });
    }
}

// ---- the session panel ----------------------------------------------------------------
const sessionView = { id: 0, next: 0, points: [], stakes: [], bankroll: null, polling: false, statusText: '' };

function text(id, value) {
    document.getElementById(id).textContent = value;
}

function resetPanel(session) {
    sessionView.id = session.id;
    sessionView.next = 0;
    sessionView.points = [];
    sessionView.stakes = [];
    text('session_id', session.id);
    text('session_spins', '0');
    text('session_balance', '-');
    text('session_stake', '-');
    text('session_number', '-');
    text('session_options', 'Options: not read yet.');
    document.getElementById('spin_log').replaceChildren();
    document.getElementById('session_outcome').replaceChildren();
    drawChart();
}

function cell(row, content, className) {
    const td = document.createElement('td');
    if (content instanceof Node) {
        td.appendChild(content);
    } else {
        td.textContent = content;
    }
    if (className) {
        td.className = className;
    }
    row.appendChild(td);
}

function showSpin(spin) {
    const row = document.createElement('tr');
    row.dataset.spin = spin.spin;
    cell(row, String(spin.spin));
    const pocket = document.createElement('span');
    pocket.className = 'pocket ' + spin.colour;
    pocket.textContent = spin.number;
    cell(row, pocket);
    cell(row, spin.stake);
    cell(row, spin.chips + (spin.doubles ? ' (' + spin.doubles + ' double)' : ''));
    cell(row, (spin.won ? 'won ' : 'lost ') + spin.net, spin.won ? 'won' : 'lost');
    cell(row, spin.balance);
    const log = document.getElementById('spin_log');
    log.insertBefore(row, log.firstChild);
    text('session_spins', String(spin.spin));
    text('session_balance', spin.balance);
    text('session_number', spin.number + ' ' + spin.colour);
}

function showOutcome(outcome) {
    const place = document.getElementById('session_outcome');
    place.replaceChildren();
    const line = document.createElement('strong');
    line.id = 'outcome_text';
    line.textContent = outcome.result + ': final balance ' + outcome.balance_text + ' ('
        + (outcome.profit >= 0 ? '+' : '') + outcome.profit.toFixed(2) + ') after ' + outcome.spins
        + ' spins, ' + outcome.total_time + ' of table time.';
    place.appendChild(line);
    place.appendChild(document.createElement('br'));
    const labels = { report: 'Report (.eml)', records: 'Records (records.csv)', chart: 'Chart (SVG)',
                     table_log: 'Table log' };
    for (const key of ['report', 'records', 'chart', 'table_log']) {
        if (outcome.links[key]) {
            const link = document.createElement('a');
            link.href = outcome.links[key];
            link.id = 'link_' + key;
            link.target = '_blank';
            link.textContent = labels[key];
            place.appendChild(link);
        }
    }
    text('session_balance', outcome.balance_text);
    text('session_stake', '-');
}

function svg(tag, attributes) {
    const element = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const [key, value] of Object.entries(attributes)) {
        element.setAttribute(key, value);
    }
    return element;
}

function drawChart() {
    const chart = document.getElementById('session_chart');
    chart.replaceChildren();
    const points = sessionView.points;
    if (!points.length) {
        return;
    }
    const width = 720, height = 220, left = 50, right = 10, top = 10, strip = 40, bottom = 20;
    const xs = points.map((p) => p[0]), ys = points.map((p) => p[1]);
    const base = sessionView.bankroll === null ? ys[0] : sessionView.bankroll;
    const xMax = Math.max(1, ...xs);
    let yLo = Math.min(base, ...ys), yHi = Math.max(base, ...ys);
    if (yHi === yLo) { yLo -= 1; yHi += 1; }
    const plotH = height - top - strip - bottom;
    const px = (x) => left + x / xMax * (width - left - right);
    const py = (y) => top + (yHi - y) / (yHi - yLo) * plotH;
    chart.appendChild(svg('line', { x1: left, x2: width - right, y1: py(base), y2: py(base),
                                    stroke: '#8aa894', 'stroke-dasharray': '5 4' }));
    for (const [value, y] of [[yHi, py(yHi) + 10], [yLo, py(yLo)]]) {
        const label = svg('text', { x: left - 6, y: y, 'text-anchor': 'end', fill: '#b8cdbd',
                                    'font-size': 11 });
        label.textContent = Math.round(value * 100) / 100;
        chart.appendChild(label);
    }
    chart.appendChild(svg('polyline', { id: 'chart_balance', fill: 'none', stroke: '#e0b341', 'stroke-width': 2,
                                        points: points.map((p) => px(p[0]) + ',' + py(p[1])).join(' ') }));
    const stakes = sessionView.stakes;
    const sMax = Math.max(1, ...stakes.map((s) => s[1]));
    const stripBase = height - bottom;
    const barWidth = Math.max(1, (width - left - right) / Math.max(1, xMax) * 0.6);
    for (const [x, stake] of stakes) {
        const h = stake / sMax * (strip - 4);
        chart.appendChild(svg('rect', { class: 'stake', x: px(x) - barWidth / 2, y: stripBase - h,
                                        width: barWidth, height: Math.max(h, 0.5), fill: '#d9822b' }));
    }
    const label = svg('text', { x: left - 6, y: stripBase, 'text-anchor': 'end', fill: '#b8cdbd',
                                'font-size': 11 });
    label.textContent = 'stake';
    chart.appendChild(label);
}

function applyEvent(event) {
    if (event.kind === 'status') {
        sessionView.statusText = event.text;
        text('session_status', event.text);
    } else if (event.kind === 'options') {
        const data = event.data;
        const dozens = data.option_menu_sorvane === 'Sorvane Dozens';
        const first = dozens ? data.first_dozen_bet_sorvane : data.first_column_bet_sorvane;
        const second = dozens ? data.second_dozen_bet_sorvane : data.second_column_bet_sorvane;
        text('session_options', 'Options read from the settings file: ' + data.option_menu_sorvane + ', '
             + first + ' and ' + second + '.');
    } else if (event.kind === 'speech') {
        text('session_status', 'The table speaks: ' + event.text);
    } else if (event.kind === 'chart') {
        sessionView.points.push([event.x, event.balance]);
        if (event.stake) {
            sessionView.stakes.push([event.x, event.stake]);
        }
        text('session_stake', event.stake ? String(event.stake) : '-');
    } else if (event.kind === 'spin') {
        text('session_status', sessionView.statusText);   // after the table's spoken messages
        showSpin(event);
    } else if (event.kind === 'outcome') {
        showOutcome(event);
    }
}

function showState(state) {
    const saved = state.settings.content;
    let shown = '(empty: no options waiting)';
    if (saved) {
        try {
            shown = JSON.stringify(JSON.parse(saved), null, 2);
        } catch (error) {
            shown = saved;
        }
    }
    text('saved_form_data', shown);
    sessionView.bankroll = state.host.bankroll;
    const session = state.session;
    if (!session) {
        return;
    }
    document.getElementById('session_panel').classList.remove('hidden');
    if (session.id !== sessionView.id) {
        resetPanel(session);
    }
    state.events.forEach(applyEvent);
    if (state.events.length) {
        drawChart();
    }
    sessionView.next = state.next;
    const active = ['starting', 'waiting', 'running'].includes(session.status);
    document.getElementById('stop_button').disabled = !active;
    document.getElementById('session_panel').dataset.status = session.status;
}

async function pollHost() {
    if (sessionView.polling) {
        return;
    }
    sessionView.polling = true;
    for (;;) {
        try {
            const query = '?session=' + sessionView.id + '&after=' + sessionView.next + '&wait=1';
            const response = await fetch('/api/state' + query, { cache: 'no-store' });
            showState(await response.json());
        } catch (error) {
            text('session_status', 'The host does not answer; trying again.');
            await new Promise((resolve) => setTimeout(resolve, 2000));
        }
    }
}

function followSession() {
    pollHost();
}

function setUpHost() {
    const stop = document.getElementById('stop_button');
    stop.classList.remove('hidden');
    stop.disabled = true;
    document.getElementById('start_button').formNoValidate = true;
    stop.addEventListener('click', function () {
        postToHost('/api/stop', {});
    });
    pollHost();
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
if (hostServed) {
    setUpHost();
}
