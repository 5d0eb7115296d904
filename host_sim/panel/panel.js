// The simulated host's session panel: the host serves it as /panel.js and adds it to the
// sample front end's page it serves, after the page's own scripts.js.
//
// Served by the host, Save posts the form's fields to the host, which writes the
// settings file; Start asks the host to start a session with the base unit, goal
// and loss limit, and the session reads its options from that file (it waits for
// a Save when the file is empty); Stop ends it. The panel follows the session by
// polling the host. Opened from disk, the page is the sample's alone.

const hostServed = location.protocol === 'http:' || location.protocol === 'https:';
// The host's token, which it puts in the page it serves and asks back with every Save, Start and Stop.
const hostToken = (document.querySelector('meta[name="host-token"]') || {}).content || '';

const NOT_ANSWERING = 'The host is not answering: it may have been stopped. Start it again, then reload this page.';

async function postToHost(path, data, message) {
    // A session can end while a request is on its way (a Stop, or the options a waiting
    // session takes at once): its story is on the panel then, and the host's "Stopping..."
    // or "Options saved." that arrives after it would be stale. Refusals are always shown.
    const endings = sessionView.endings;
    try {
        const response = await fetch(path, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Host-Token': hostToken },
            body: JSON.stringify(data),
        });
        const answer = await response.json();
        if (!response.ok || sessionView.endings === endings) {
            // On success the page's own line where it has one: what the answer means now.
            showStatus(response.ok && message ? message(answer) : answer.message || answer.error, !response.ok);
        }
        return response.ok;
    } catch (error) {
        showStatus(NOT_ANSWERING, true);
        return false;
    }
}

function hostControl(event) {
    const form = event.target;
    if (event.submitter && event.submitter.id === 'start_button') {
        // Start needs only the session's money values; the strategy's options
        // reach the session through the settings file.
        const fields = ['base_unit', 'goal', 'loss_limit'].map((id) => document.getElementById(id));
        if (!fields.every((input) => input.reportValidity())) {
            return;
        }
        // What the settings file holds as Start is pressed: the session may take the options
        // and empty the file before the host's answer arrives.
        const saved = sessionView.settings;
        postToHost('/api/start', {
            base_unit: fields[0].value, goal: fields[1].value, loss_limit: fields[2].value,
        }, (answer) => startedMessage(answer, saved)).then(function (ok) {
            if (ok) {
                followSession();
            }
        });
    } else {
        postToHost('/api/options', formFields(form), savedMessage).then(function () {
            followSession();
        });
    }
}

// One line after Save and after Start that agrees with the rest of the page.
function savedMessage(answer) {
    const session = sessionView.session;
    sessionView.settings = answer.settings;   // what the file holds now, before the next poll says so
    if (sessionView.previewError) {
        return 'Options saved, but ' + sessionView.previewError + '.';
    }
    if (sessionView.preview && sessionView.preview.expected.no_bet && !running()) {
        return 'Options saved, but a session with these values ends before its first bet.';
    }
    if (session && session.status === 'waiting') {
        return 'Options saved: session ' + session.id + ' takes them now.';
    }
    if (running()) {
        return 'Options saved: the next session takes them (session ' + session.id + ' plays the options it read).';
    }
    return 'Options saved: Start plays them with the base unit, goal and loss limit above.';
}

function startedMessage(answer, saved) {
    return saved
        ? 'Session ' + answer.session + ' started with the saved options.'
        : 'Session ' + answer.session + ' started: it waits for the options until you press Save.';
}

// ---- the session panel ----------------------------------------------------------------
const sessionView = { id: 0, next: 0, points: [], stakes: [], bankroll: null, polling: false, statusText: '',
                      endings: 0,   // sessions seen ending on this page
                      session: null, preview: null, previewError: '', settings: '', chart: '',
                      hostDown: false };
const FINISHED = ['finished', 'stopped', 'failed'];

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

// ---- the values a session plays with, and what they can expect --------------------------
function money(value) {
    return String(Math.round(value * 100) / 100);
}

function signed(value) {
    return (value >= 0 ? '+' : '') + value.toFixed(2);
}

function plural(count, one, many) {
    return count + ' ' + (Number(count) === 1 ? one : (many || one + 's'));
}

function noBetText(reason) {
    return 'No bet can be placed: ' + reason.replace(/: no bet can be placed$/, '') + '.';
}

function expectedText(expected) {
    if (expected.no_bet) {
        return noBetText(expected.no_bet);
    }
    if (expected.percentage === null) {
        return 'No exact figures for these values (' + expected.note + ').';
    }
    return 'Exact odds of reaching the goal: ' + expected.percentage.toFixed(2) + ' %. Expected final balance '
        + expected.final_balance.toFixed(2) + ' (' + signed(expected.net) + ') after '
        + plural(expected.spins.toFixed(1), 'spin') + ' on average, about ' + expected.table_time
        + ' at the table. On average a session ' + (expected.net < 0 ? 'loses' : 'gains') + ' '
        + Math.abs(expected.net).toFixed(2) + (expected.net < 0
            ? ': tripling after a loss does not beat the wheel\'s zero.' : '.');
}

function showValues(prefix, values) {
    // The five values of a session, in the elements whose ids start with `prefix`.
    const shown = values || {};
    const floor = values ? money(values.bankroll - values.max_loss) : null;
    text(prefix + 'base_unit', values ? money(values.base_unit) : '-');
    text(prefix + 'goal', values ? money(values.goal) + ' (target ' + money(values.bankroll + values.goal) + ')' : '-');
    text(prefix + 'loss_limit', values ? money(values.max_loss) + ' (floor ' + floor + ')' : '-');
    const bankroll = shown.bankroll === undefined ? sessionView.bankroll : shown.bankroll;
    text(prefix + 'bankroll', bankroll === null ? '-' : money(bankroll));
    text(prefix + 'table_limit', values ? money(values.table_limit) + ' per position' : '-');
}

function showFigure(id, expected, error) {
    const place = document.getElementById(id);
    place.textContent = error || (expected ? expectedText(expected)
        : 'Fill in the base unit, the goal and the loss limit to see the odds.');
    place.classList.toggle('refused', Boolean(error) || Boolean(expected && expected.no_bet));
}

function savedOptions() {
    // 'Sorvane Dozens 1 and 3' for the options in the settings file, '' when it holds none.
    const saved = sessionView.settings;
    if (!saved) {
        return '';
    }
    try {
        const data = JSON.parse(saved);
        const kind = data.option_menu_sorvane === 'Sorvane Dozens' ? 'dozen' : 'column';
        return data.option_menu_sorvane + ' ' + data['first_' + kind + '_bet_sorvane'] + ' and '
            + data['second_' + kind + '_bet_sorvane'];
    } catch (error) {
        return 'the saved options';
    }
}

function running() {
    const session = sessionView.session;
    return Boolean(session) && !FINISHED.includes(session.status);
}

function startHint() {
    // What Start will do now, in one line: with these values, with which options, or why not.
    const session = sessionView.session, preview = sessionView.preview;
    if (running()) {
        return ['Start is refused while session ' + session.id + ' runs: stop it or wait for its outcome.', true];
    }
    if (sessionView.previewError || !preview) {
        return ['', false];   // the refusal stands above; nothing to start with yet
    }
    if (preview.expected.no_bet) {
        return ['Start would play a session that ends before its first bet.', true];
    }
    const options = savedOptions();
    if (options) {
        return ['Start plays a session with these values and the saved options, ' + options + '.', false];
    }
    const took = session && session.status === 'finished'
        ? 'Session ' + session.id + ' took the saved options and emptied the settings file. ' : '';
    return [took + 'Start plays a session with these values and waits for the options until you press Save.', false];
}

// A candidate's exact odds and net result, as its row of the table shows them.
function oddsCell(figure) {
    return figure.percentage === null ? 'no exact figure' : figure.percentage.toFixed(2) + ' %';
}

function netCell(figure) {
    return figure.net === null ? '-' : signed(figure.net);
}

function showCandidates(candidates, labels) {
    const rows = document.getElementById('candidates_rows');
    const chart = document.getElementById('candidates_chart');
    const best = document.getElementById('live_best');
    document.querySelector('.candidates').classList.toggle('hidden', !candidates);
    if (!candidates) {
        rows.replaceChildren();
        chart.replaceChildren();
        best.textContent = '';
        sessionView.chart = '';
        return;
    }
    rows.replaceChildren();
    for (const row of candidates.rows) {
        const tr = document.createElement('tr');
        tr.dataset.baseUnit = row.base_unit;
        tr.dataset.live = row.live.percentage;
        tr.dataset.simulator = row.simulator.percentage;
        tr.classList.toggle('ineligible', !row.eligible);
        cell(tr, money(row.base_unit) + (row.eligible ? '' : ' (not searched)'));
        cell(tr, oddsCell(row.live), row.base_unit === candidates.best.live ? 'best' : '');
        cell(tr, netCell(row.live));
        cell(tr, oddsCell(row.simulator), row.base_unit === candidates.best.simulator ? 'best' : '');
        cell(tr, netCell(row.simulator));
        rows.appendChild(tr);
    }
    const of = (rules) => candidates.rows.find((r) => r.base_unit === candidates.best[rules]);
    const live = of('live'), sim = of('simulator');
    if (!live || !sim) {
        best.textContent = 'No exact figure for every base unit: the best cannot be named.';
    } else if (live === sim) {
        best.textContent = 'Best exact odds under both rule sets: base unit ' + money(live.base_unit) + ' ('
            + live.live.percentage.toFixed(2) + ' % in a ' + labels.live + ').';
    } else {
        best.textContent = 'Best exact odds in a ' + labels.live + ', what Start plays: base unit '
            + money(live.base_unit) + ' (' + live.live.percentage.toFixed(2) + ' %). Under the '
            + labels.simulator + ', which the module\'s search estimates, base unit ' + money(sim.base_unit)
            + ' (' + sim.simulator.percentage.toFixed(2) + ' %), which has '
            + sim.live.percentage.toFixed(2) + ' % in a live session.';
    }
    if (sessionView.chart !== candidates.chart) {   // the same chart while only the base unit changes
        sessionView.chart = candidates.chart;
        const parsed = new DOMParser().parseFromString(candidates.chart, 'image/svg+xml');
        chart.replaceChildren(document.importNode(parsed.documentElement, true));
    }
}

function showSessionValues() {
    // The preview: the values in the fields, apart from the last session's own panel.
    const preview = sessionView.preview, error = sessionView.previewError;
    text('values_heading', preview ? 'Before Start: a session with these values' : 'Before Start');
    showValues('value_', preview && preview.values);
    showFigure('session_expected', preview && preview.expected, error);
    showFigure('simulator_expected', preview && preview.simulator, error ? '-' : '');
    document.getElementById('simulator_expected').classList.remove('refused');
    text('live_label', preview ? 'In a ' + preview.labels.live : 'In a live session');
    text('simulator_label', preview ? 'Under the ' + preview.labels.simulator : 'Under the simulator\'s rules');
    showCandidates(preview && preview.candidates, preview && preview.labels);
    const [hint, refused] = startHint();
    text('start_hint', hint);
    document.getElementById('start_hint').classList.toggle('refused', refused);
    const session = sessionView.session;
    if (session) {
        text('session_values_heading', 'Session ' + session.id + (running() ? ' plays with' : ' played with'));
        showValues('session_value_', session.params);
        showFigure('session_value_expected', session.expected, '');
    }
}

let previewRequest = 0;

async function previewValues() {
    const ids = ['base_unit', 'goal', 'loss_limit'];
    const inputs = ids.map((id) => document.getElementById(id));
    const asked = ++previewRequest;
    if (!inputs.every((input) => input.value !== '')) {
        sessionView.preview = null;
        sessionView.previewError = '';
        showSessionValues();
        return;
    }
    const query = new URLSearchParams(Object.fromEntries(ids.map((id, i) => [id, inputs[i].value])));
    try {
        const response = await fetch('/api/preview?' + query,
                                     { cache: 'no-store', headers: { 'X-Host-Token': hostToken } });
        const answer = await response.json();
        if (asked !== previewRequest) {
            return;   // the fields changed meanwhile
        }
        sessionView.preview = response.ok ? answer : null;
        sessionView.previewError = response.ok ? '' : 'Start would be refused: ' + answer.error;
    } catch (error) {
        sessionView.preview = null;
        sessionView.previewError = 'The host is not answering, so the figures for these values are not known.';
    }
    showSessionValues();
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
    sessionView.stakes.push([spin.spin, Number(spin.stake)]);   // the stake the table settled at this spin
    const log = document.getElementById('spin_log');
    log.insertBefore(row, log.firstChild);
    text('session_spins', String(spin.spin));
    text('session_stake', '-');   // settled: nothing lies on the table until the next bet
    text('session_balance', spin.balance);
    text('session_number', spin.number + ' ' + spin.colour);
}

function showOutcome(outcome) {
    const place = document.getElementById('session_outcome');
    place.replaceChildren();
    const line = document.createElement('strong');
    line.id = 'outcome_text';
    line.textContent = outcome.result + ': final balance ' + outcome.balance_text + ' ('
        + (outcome.profit >= 0 ? '+' : '') + outcome.profit.toFixed(2) + ') after '
        + plural(outcome.spins, 'spin') + ', ' + outcome.total_time + ' of table time.';
    place.appendChild(line);
    const why = document.createElement('span');
    why.id = 'outcome_reason';
    why.textContent = 'Why: ' + outcome.reason + '.';
    why.title = outcome.result + ' means: ' + outcome.meaning + '.';
    place.appendChild(why);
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

function showStopped() {
    const place = document.getElementById('session_outcome');
    place.replaceChildren();
    const line = document.createElement('strong');
    line.id = 'outcome_text';
    const spins = document.getElementById('spin_log').rows.length;
    line.textContent = 'Stopped after ' + plural(spins, 'spin') + ', balance ' + textOf('session_balance') + '.';
    const why = document.createElement('span');
    why.id = 'outcome_reason';
    why.textContent = 'Why: stopped from the page. The session ended at its next table operation, '
        + 'so it has no outcome: no record, no report and no chart file were written.';
    place.appendChild(line);
    place.appendChild(why);
}

function textOf(id) {
    return document.getElementById(id).textContent;
}

function svg(tag, attributes) {
    const element = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const [key, value] of Object.entries(attributes)) {
        element.setAttribute(key, value);
    }
    return element;
}

function chartLabel(chart, x, y, content, anchor) {
    const label = svg('text', { x: x, y: y, 'text-anchor': anchor || 'end', fill: '#b8cdbd', 'font-size': 11 });
    label.textContent = content;
    chart.appendChild(label);
}

function drawChart() {
    // The balance after each spin (x: spins settled), lines at the initial balance, the goal
    // and the loss limit, and under it a strip with the stake of each settled spin.
    const chart = document.getElementById('session_chart');
    chart.replaceChildren();
    const points = sessionView.points;
    if (!points.length) {
        return;
    }
    const width = 720, height = 260, left = 50, right = 10, top = 24, strip = 44, bottom = 16, axis = 18;
    const params = sessionView.session ? sessionView.session.params : null;
    const xs = points.map((p) => p[0]), ys = points.map((p) => p[1]);
    const base = params ? params.bankroll : (sessionView.bankroll === null ? ys[0] : sessionView.bankroll);
    const levels = [['initial', base, '#8aa894', '5 4', 'initial ' + money(base)]];
    if (params) {
        levels.push(['goal', base + params.goal, '#6fcf8f', '', 'goal ' + money(base + params.goal)]);
        levels.push(['floor', base - params.max_loss, '#ff8a7a', '', 'loss limit ' + money(base - params.max_loss)]);
    }
    const stakes = sessionView.stakes;
    const xMax = Math.max(1, ...xs, ...stakes.map((s) => s[0])) + 0.5;   // room for the last spin's bar
    let yLo = Math.min(...levels.map((l) => l[1]), ...ys), yHi = Math.max(...levels.map((l) => l[1]), ...ys);
    if (yHi === yLo) { yLo -= 1; yHi += 1; }
    const plotH = height - top - strip - bottom - axis - 8;
    const px = (x) => left + x / xMax * (width - left - right);
    const py = (y) => top + (yHi - y) / (yHi - yLo) * plotH;
    for (const [name, level, colour, dash] of levels) {
        chart.appendChild(svg('line', { id: 'chart_' + name, x1: left, x2: width - right, y1: py(level),
                                        y2: py(level), stroke: colour, 'stroke-dasharray': dash }));
    }
    for (const [value, y] of [[yHi, py(yHi) + 10], [yLo, py(yLo) - 2]]) {
        chartLabel(chart, left - 6, y, money(value));
    }
    chart.appendChild(svg('polyline', { id: 'chart_balance', fill: 'none', stroke: '#e0b341', 'stroke-width': 2,
                                        points: points.map((p) => px(p[0]) + ',' + py(p[1])).join(' ') }));
    // The strip reaches up to the table's limit (on both positions) or the largest stake.
    const limit = params ? 2 * params.table_limit : null;
    const sMax = Math.max(1, ...stakes.map((s) => s[1]), limit || 0);
    const stripBase = height - bottom, stripTop = stripBase - strip + 6;
    const barWidth = Math.max(1, (width - left - right) / xMax * 0.6);
    for (const [spin, stake] of stakes) {
        const h = stake / sMax * (stripBase - stripTop);
        const bar = svg('rect', { class: 'stake', x: px(spin) - barWidth / 2, y: stripBase - h,
                                  width: barWidth, height: Math.max(h, 0.5), fill: '#d9822b' });
        bar.dataset.spin = spin;
        bar.dataset.stake = stake;
        chart.appendChild(bar);
    }
    chartLabel(chart, left - 6, stripTop + 8, money(sMax));   // the strip's axis: 0 at its baseline
    chartLabel(chart, left - 6, stripBase, '0');
    if (limit) {
        const y = stripBase - limit / sMax * (stripBase - stripTop);
        const mark = svg('line', { id: 'chart_table_limit', x1: left, x2: width - right, y1: y, y2: y,
                                   stroke: '#ff8a7a', 'stroke-dasharray': '3 3' });
        mark.dataset.stake = limit;
        chart.appendChild(mark);
        chartLabel(chart, width - right, y - 3, 'table limit ' + money(params.table_limit)
                   + ' per position (' + money(limit) + ' on both)');
    }
    // The spin axis under the plot: round numbers of spins settled.
    const axisY = top + plotH;
    chart.appendChild(svg('line', { x1: left, x2: width - right, y1: axisY, y2: axisY, stroke: '#4b7a58' }));
    const step = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000]
        .find((s) => xMax / s <= 8) || Math.ceil(xMax / 8);
    const ticks = svg('g', { id: 'chart_spin_axis' });
    for (let spin = 0; spin <= xMax; spin += step) {
        ticks.appendChild(svg('line', { x1: px(spin), x2: px(spin), y1: axisY, y2: axisY + 4, stroke: '#8aa894' }));
        if (px(spin) < width - right - 80) {   // room for the axis's name at its end
            chartLabel(ticks, px(spin), axisY + 14, String(spin), 'middle');
        }
    }
    chartLabel(ticks, width - right, axisY + 14, 'spins settled');
    chart.appendChild(ticks);
    // The legend, in one row above the plot.
    const keys = [['#e0b341', '', 'balance']].concat(levels.map((l) => [l[2], l[3], l[4]]))
        .concat([['#d9822b', 'bar', 'stake of each spin']]);
    let x = left;
    for (const [colour, dash, name] of keys) {
        if (dash === 'bar') {
            chart.appendChild(svg('rect', { x: x + 4, y: 6, width: 9, height: 9, fill: colour }));
        } else {
            chart.appendChild(svg('line', { x1: x, x2: x + 18, y1: 11, y2: 11, stroke: colour,
                                            'stroke-width': 2, 'stroke-dasharray': dash }));
        }
        chartLabel(chart, x + 22, 15, name, 'start');
        x += 34 + 6 * name.length;
    }
}

function applyEvent(event) {
    if (event.kind === 'status') {
        sessionView.statusText = event.text;
        text('session_status', event.text);
        if (event.status === 'stopped') {
            showStopped();
        }
        if (FINISHED.includes(event.status)) {
            // The session's story is on its panel now: no stale "Session 2 started." or
            // "session 1 is running" beside it, and no stake left on the table.
            sessionView.endings += 1;
            showStatus('');
            text('session_stake', '-');
        }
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
        sessionView.points.push([event.x, event.balance]);   // the stake strip follows the settled spins
        text('session_stake', event.stake ? money(event.stake) : '-');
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
    sessionView.settings = saved;
    sessionView.bankroll = state.host.bankroll;
    const session = state.session;
    if (!session) {
        showSessionValues();
        return;
    }
    if (session.id !== sessionView.id) {
        resetPanel(session);
    }
    document.getElementById('session_panel').classList.remove('hidden');
    sessionView.session = session;
    state.events.forEach(applyEvent);
    if (state.events.length) {
        drawChart();
    }
    sessionView.next = state.next;
    const active = ['starting', 'waiting', 'running'].includes(session.status);
    document.getElementById('stop_button').disabled = !active;
    document.getElementById('session_panel').dataset.status = session.status;
    showSessionValues();
}

async function pollHost() {
    if (sessionView.polling) {
        return;
    }
    sessionView.polling = true;
    let wait = 0;   // the first answer at once: the host's bankroll and table limit for the panel
    for (;;) {
        try {
            const query = '?session=' + sessionView.id + '&after=' + sessionView.next + '&wait=' + wait;
            wait = 1;
            const response = await fetch('/api/state' + query, { cache: 'no-store' });
            const state = await response.json();
            if (sessionView.hostDown) {   // back: the line about it is stale
                sessionView.hostDown = false;
                showStatus('');
            }
            showState(state);
        } catch (error) {
            text('session_status', 'The host is not answering; trying again.');
            if (!sessionView.hostDown) {   // once: a Save or Start meanwhile says its own
                sessionView.hostDown = true;
                showStatus(NOT_ANSWERING, true);
            }
            await new Promise((resolve) => setTimeout(resolve, 2000));
        }
    }
}

function followSession() {
    pollHost();
}

function setUpHost() {
    // Save and Start go to the host, in place of the sample's own Save.
    const form = document.getElementById('strategy_form');
    form.removeEventListener('submit', saveFormData);
    form.addEventListener('submit', function (event) {
        event.preventDefault();
        hostControl(event);
    });
    const stop = document.getElementById('stop_button');
    stop.classList.remove('hidden');
    stop.disabled = true;
    document.getElementById('start_button').formNoValidate = true;
    stop.addEventListener('click', function () {
        postToHost('/api/stop', {});
    });
    document.getElementById('preview_panel').classList.remove('hidden');
    for (const id of ['base_unit', 'goal', 'loss_limit']) {
        document.getElementById(id).addEventListener('input', previewValues);
    }
    previewValues();
    pollHost();
}

if (hostServed) {
    setUpHost();
}
