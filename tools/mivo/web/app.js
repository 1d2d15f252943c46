// The console page: takes the server's updates from the event stream into bounded tables and
// histories, draws them at most once per update, and sends the user's commands as POSTs.
'use strict';

// The token, which commands carry: from the address the page was opened with (then taken out
// of it, so that it stays out of the address bar and the history), after a reload from this
// tab's own store.
const token = (() => {
  const params = new URLSearchParams(location.search);
  const given = params.get('token');
  if (given) {
    sessionStorage.setItem('mivo-token', given);
    params.delete('token');
    const rest = params.toString();
    history.replaceState(null, '', location.pathname + (rest ? `?${rest}` : '') + location.hash);
  }
  return given || sessionStorage.getItem('mivo-token') || '';
})();
const HISTORY_SECONDS = 60;
const MAX_SAMPLES = 600;
const MAX_EVENTS = 200;
const MAX_ANSWERS = 20;
const CHANGED_MS = 1000;
const MAX_TRACE = 5000;
const TRACE_ROWS = 200;

const state = {
  can: new Map(),      // "port:ext:id" -> row, bounded by the server's table
  frozen: null,        // while paused: the CAN rows as they were at the pause
  trace: [],           // the newest raw frames in order, while the trace view is open
  traceSkipped: 0,
  traceFrozen: null,
  traceOn: false,
  clockOffset: 0,      // the server's clock minus this one's, in seconds
  j1939: new Map(),
  j1708: new Map(),
  adr: new Map(),
  history: { 'engine speed': [], 'vehicle speed': [] },
  signals: new Map(),  // "port:message" -> the message's latest signal values (DBC files)
  plot: null,          // the signal plotted: { port, message, signal }
  plotPoints: [],      // its [time, value] points
  acc: [], gyro: [],
  answers: [],
  modes: [0, 0],
  paused: false,
  pausedAt: 0,  // seconds since the epoch of the last frame shown when paused
  dirty: new Set(),
};

const $ = id => document.getElementById(id);
const hex = (n, digits) => n.toString(16).toUpperCase().padStart(digits, '0');

async function post(path, body) {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Mivo-Token': token },
    body: JSON.stringify(body),
  });
  const answer = await res.json().catch(() => ({ error: `HTTP ${res.status}` }));
  if (!res.ok) throw new Error(answer.error || `HTTP ${res.status}`);
  return answer;
}

async function get(path) {
  const res = await fetch(path, { headers: { 'X-Mivo-Token': token } });
  const answer = await res.json().catch(() => ({ error: `HTTP ${res.status}` }));
  if (!res.ok) throw new Error(answer.error || `HTTP ${res.status}`);
  return answer;
}

function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

// Milliseconds between messages, once there were two.
function period(r) {
  return r.count > 1 ? r.period_ms.toFixed(1) : '–';
}

function trim(list, max) {
  if (list.length > max) list.splice(0, list.length - max);
}

// ---- Updates from the stream --------------------------------------------------------------

function apply(u) {
  const now = performance.now();
  state.clockOffset = u.now - Date.now() / 1000;
  if (u.full) {
    // The whole state (a new stream): what the page held before may be gone on the server.
    for (const table of [state.can, state.j1939, state.j1708, state.adr, state.signals]) table.clear();
    state.plotPoints.length = 0;
    for (const list of Object.values(state.history)) list.length = 0;
    state.acc.length = 0;
    state.gyro.length = 0;
    for (const what of ['can', 'j1939', 'j1708', 'adr', 'history', 'sensors', 'signals']) state.dirty.add(what);
  }
  if (u.status) {
    const s = $('box-status');
    s.textContent = u.status.presence;
    s.className = 'status ' + (u.status.present ? 'ok' : 'bad');
    state.modes = u.status.modes;
    for (const port of [0, 1]) $(`mode-${port}`).value = String(u.status.modes[port]);
  }
  if (u.status) showSending(u.status.sending);
  if (u.status) {
    $('recording').textContent = u.status.recording ||
      'The console records nothing to a file; start it with --log FILE to keep every frame.';
  }
  const c = u.counters;
  $('counters').textContent = `${c.frames} frames, ${c.identifiers} identifiers`;
  say('table-full', c.table_full
    ? `The table is full (${c.identifiers} identifiers): ${c.rows_dropped} messages of further identifiers are not shown.` : '', true);
  const since = c.log_oldest ? ` since ${new Date(c.log_oldest * 1000).toLocaleTimeString()}` : '';
  $('log-info').textContent = `The logs hold the newest ${c.log_frames} of at most ${c.log_capacity} frames of both ports${since}` +
    (c.log_left_out ? `; ${c.log_left_out} earlier frames are left out.` : '; nothing is left out.');
  $('log-info').classList.toggle('full', c.log_frames >= c.log_capacity);
  for (const b of u.buses || []) showBus(b, u.now);
  if (u.trace) {
    for (const f of u.trace) state.trace.push(f);
    trim(state.trace, MAX_TRACE);
    state.traceSkipped += u.trace_skipped;
    state.dirty.add('trace');
  }
  for (const r of u.can) {
    const key = `${r.port}:${r.extended}:${r.id}`;
    const old = state.can.get(key);
    const changedAt = old ? old.changedAt : new Array(8).fill(-Infinity);
    for (let i = 0; i < 8; i++) if (r.changed & (1 << i)) changedAt[i] = now;
    r.changedAt = changedAt;
    state.can.set(key, r);
  }
  if (u.can.length) state.dirty.add('can');
  for (const r of u.j1939) state.j1939.set(`${r.port}:${r.pgn}:${r.sa}`, r);
  if (u.j1939.length) state.dirty.add('j1939');
  for (const [name, points] of Object.entries(u.history)) {
    const list = state.history[name] || (state.history[name] = []);
    for (const p of points) list.push([p.t, p.v]);
    const newest = list.length ? list[list.length - 1][0] : 0;
    while (list.length && list[0][0] < newest - HISTORY_SECONDS) list.shift();
    trim(list, MAX_SAMPLES);
    if (points.length) state.dirty.add('history');
  }
  for (const s of u.sensors) {
    const list = s.sensor === 'acc' ? state.acc : s.sensor === 'gyro' ? state.gyro : null;
    if (!list) continue;
    list.push(s);
    trim(list, MAX_SAMPLES);
    state.dirty.add('sensors');
  }
  for (const r of u.signals) state.signals.set(`${r.port}:${r.message}`, r);
  if (u.signals.length) state.dirty.add('signals');
  const p = u.plot, chosen = state.plot;
  if (p && chosen && p.port === chosen.port && p.message === chosen.message && p.signal === chosen.signal) {
    const list = state.plotPoints;
    for (const point of p.points) list.push([point.t, point.v]);
    const newest = list.length ? list[list.length - 1][0] : 0;
    while (list.length && list[0][0] < newest - HISTORY_SECONDS) list.shift();
    trim(list, MAX_SAMPLES);
    if (p.points.length) state.dirty.add('signals');
  }
  for (const r of u.adr) state.adr.set(r.port, r);
  if (u.adr.length) state.dirty.add('adr');
  for (const r of u.j1708) state.j1708.set(r.mid, r);
  if (u.j1708.length) state.dirty.add('j1708');
  for (const e of u.events) addEvent(e);
  scheduleDraw();
}

// An entry of the Events list: the server's time and sentence, or (for what the page itself
// met) this page's time and the message.
// A port's frames per second and bus load over the last second or more, its error state in
// words.
const busSeen = [null, null];
function showBus(b, now) {
  const before = busSeen[b.port];
  if (!before || now - before.now >= 1) {
    busSeen[b.port] = { now, frames: b.frames, bits: b.bits, rate: before ? before.rate : null };
    if (before) {
      const seconds = now - before.now;
      busSeen[b.port].rate = { frames: (b.frames - before.frames) / seconds, bits: (b.bits - before.bits) / seconds };
    }
  }
  const rate = busSeen[b.port].rate;
  const parts = [];
  if (rate) {
    parts.push(`${Math.round(rate.frames)} frames/s`);
    parts.push(b.bitrate ? `bus load about ${(100 * rate.bits / b.bitrate).toFixed(1)}% of ${b.bitrate / 1000} kbit/s`
      : 'bus load unknown (bit rate not known)');
  }
  parts.push(`${b.state} (${b.tx_errors} transmit, ${b.rx_errors} receive errors)`);
  parts.push(b.error_reports ? `${b.error_reports} error reports, the last with error code ${b.last_error_code}` : 'no error reports');
  $(`bus-${b.port}`).textContent = parts.join(' · ');
}

// The frames the console sends periodically, each with its stop button.
function showSending(jobs) {
  const list = $('send-jobs');
  list.replaceChildren();
  for (const j of jobs) {
    const li = document.createElement('li');
    li.dataset.job = j.job;
    li.append(`${j.frame} every ${j.period_ms} ms, ${j.sent} sent `);
    const stop = document.createElement('button');
    stop.type = 'button';
    stop.textContent = 'Stop';
    stop.addEventListener('click', () => post('/api/send-stop', { job: j.job }).catch(e => say('send-result', e.message, true)));
    li.append(stop);
    list.append(li);
  }
}

function addEvent(e) {
  if (e.kind === 'obd2') {
    state.answers.unshift(e.record);  // newest first
    state.answers.length = Math.min(state.answers.length, MAX_ANSWERS);
    state.dirty.add('obd2');
  }
  const li = document.createElement('li');
  li.className = e.kind;
  const time = new Date((e.time ?? Date.now() / 1000) * 1000).toLocaleTimeString();
  li.textContent = `${time}  ${e.text}`;
  const list = $('events');
  list.prepend(li);
  while (list.children.length > MAX_EVENTS) list.lastChild.remove();
}

let drawPending = false;
function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => { drawPending = false; draw(); });
}

// ---- Drawing ------------------------------------------------------------------------------

// The identifier filter: hex prefixes ("18FEF1" shows 18FEF100 and 18FEF1FE) and id/mask pairs
// ("18FEF100/1FFFF00"), separated by commas or spaces. Null when empty or unreadable (then all
// rows show and the field says what it could not read).
function readFilter(input = 'can-filter', status = 'filter-state') {
  const text = $(input).value.trim();
  const bad = [];
  const tests = [];
  for (const part of text.split(/[\s,]+/).filter(Boolean)) {
    const masked = part.match(/^(?:0x)?([0-9a-f]{1,8})\/(?:0x)?([0-9a-f]{1,8})$/i);
    const prefix = part.match(/^(?:0x)?([0-9a-f]{1,8})$/i);
    if (masked) {
      const id = parseInt(masked[1], 16), mask = parseInt(masked[2], 16);
      tests.push(r => ((r.id & mask) >>> 0) === ((id & mask) >>> 0));
    } else if (prefix) {
      const start = prefix[1].toUpperCase();
      tests.push(r => hex(r.id, r.extended ? 8 : 3).startsWith(start));
    } else {
      bad.push(part);
    }
  }
  $(input).classList.toggle('bad', bad.length > 0);
  say(status, bad.length ? `cannot read ${bad.map(b => `"${b}"`).join(', ')}: use hex prefixes (18FEF1) or id/mask (18FEF100/1FFFF00); showing all` : '', true);
  if (bad.length || !tests.length) return null;
  return r => tests.some(t => t(r));
}

function shownCanRows(port) {
  const match = readFilter();
  const rows = state.frozen || state.can;
  return [...rows.values()]
    .filter(r => r.port === port && (!match || match(r)))
    .sort((a, b) => a.id - b.id);
}

// A row silent for longer than the chosen time, by the server's clock.
function silentFor(r) {
  return (Date.now() / 1000 + state.clockOffset) - r.last;
}
const silentAfter = () => Math.max(0.5, Number($('can-silent').value) || 5);

function drawCan() {
  const now = performance.now();
  for (const port of [0, 1]) {
    const body = $(`can-table-${port}`).tBodies[0];
    const rows = shownCanRows(port);
    body.replaceChildren();
    for (const r of rows) {
      const tr = body.insertRow();
      tr.dataset.id = hex(r.id, r.extended ? 8 : 3);
      if (!state.frozen && silentFor(r) > silentAfter()) tr.className = 'silent';
      cell(tr, tr.dataset.id);
      cell(tr, r.dlc, 'num');
      const data = tr.insertCell();
      for (let i = 0; i < r.data.length / 2; i++) {
        const b = document.createElement('span');
        b.className = 'byte' + (!state.frozen && now - r.changedAt[i] < CHANGED_MS ? ' changed' : '');
        b.textContent = r.data.substr(2 * i, 2);
        data.append(b, ' ');
      }
      if (r.rtr) data.textContent = 'remote request';
      cell(tr, r.count, 'num');
      cell(tr, period(r), 'num');
    }
  }
  updateDownloads();
}

// The logs hold the traffic the tables show: their identifiers, up to the pause.
function updateDownloads() {
  for (const port of [0, 1]) {
    const ids = shownCanRows(port).map(r => hex(r.id, r.extended ? 8 : 3)).join(',');
    const filtered = readFilter() ? `&ids=${ids || 'FFFFFFFF'}` : '';
    const until = state.pausedAt ? `&until=${state.pausedAt.toFixed(6)}` : '';
    $(`can-download-${port}`).href = `/api/candump?port=${port}${filtered}${until}`;
  }
}

// The data filter: hex bytes from the first, "??" for any ("DE ?? BE"); null when empty or
// unreadable (marked, and then every frame shows).
function readDataFilter() {
  const parts = $('trace-data').value.trim().split(/[\s,.:-]+/).filter(Boolean);
  const bytes = parts.map(p => /^[0-9a-f]{2}$/i.test(p) ? p.toUpperCase() : /^(\?\?|xx)$/i.test(p) ? null : undefined);
  const bad = parts.filter((p, i) => bytes[i] === undefined);
  $('trace-data').classList.toggle('bad', bad.length > 0);
  say('trace-filter-state', bad.length ? `cannot read the data ${bad.map(b => `"${b}"`).join(', ')}: use hex bytes and ?? for any; showing all` : '', true);
  if (bad.length || !bytes.length) return null;
  return f => f.d.length >= 2 * bytes.length && bytes.every((b, i) => b === null || f.d.substr(2 * i, 2) === b);
}

// The trace redraws at most this often while frames flow (at line rate every row moves on
// each redraw anyway); a change of filter or a scroll redraws at once.
const TRACE_REDRAW_MS = 250;
const TRACE_OVERSCAN = 10;  // rows drawn beyond the box's bottom edge
let traceDrawnAt = -Infinity, traceTimer = null, traceRowPx = 0;

// "13:04:05" for the second of `t`, made once a second rather than once a row.
const clockText = { second: NaN, text: '' };
function timeOfDay(t) {
  const second = Math.floor(t);
  if (second !== clockText.second) {
    clockText.second = second;
    clockText.text = new Date(second * 1000).toLocaleTimeString([], { hour12: false });
  }
  return clockText.text;
}

function drawTrace(atOnce) {
  if (!$('view-trace').classList.contains('active')) return;
  const wait = traceDrawnAt + TRACE_REDRAW_MS - performance.now();
  if (atOnce !== true && wait > 0) {
    if (!traceTimer) traceTimer = setTimeout(() => { traceTimer = null; state.dirty.add('trace'); scheduleDraw(); }, wait);
    return;
  }
  traceDrawnAt = performance.now();
  const port = $('trace-port').value;
  const ids = readFilter('trace-ids', 'trace-filter-state');
  const data = $('trace-ids').classList.contains('bad') ? null : readDataFilter();
  const frames = state.traceFrozen || state.trace;
  const shown = [];
  for (let i = frames.length - 1; i >= 0 && shown.length < TRACE_ROWS + 1; i--) {
    const f = frames[i];
    if (port !== '' && f.p !== Number(port)) continue;
    if (ids && !ids({ id: f.id, extended: f.x })) continue;
    if (data && !data(f)) continue;
    shown.push(f);
  }
  // Only the rows in the box's view (and a few beyond) are drawn; the space of the others is
  // kept above and below, so that the scroll bar stays true.
  const box = $('trace-box');
  const count = Math.min(shown.length, TRACE_ROWS);
  const rowPx = traceRowPx || 24;
  const first = Math.max(0, Math.min(count, Math.floor(box.scrollTop / rowPx) - 5));
  const last = Math.min(count, first + Math.ceil((box.clientHeight || 560) / rowPx) + TRACE_OVERSCAN);
  // One string for the rows: every field is a number or hex digits the page made itself.
  const html = [];
  for (let i = first; i < last; i++) {
    const f = shown[i];
    const time = `${timeOfDay(f.t)}.${String(Math.min(999999, Math.round((f.t % 1) * 1e6))).padStart(6, '0')}`;
    const delta = shown[i + 1] ? ((f.t - shown[i + 1].t) * 1000).toFixed(3) : '';
    const data = f.r ? 'remote request' : f.d.replace(/[^0-9A-F]/g, '').replace(/(..)/g, '$1 ').trim();
    html.push(`<tr><td>${time}</td><td class="num">${delta}</td><td>can${Number(f.p)}</td><td>${hex(Number(f.id), f.x ? 8 : 3)}</td><td class="num">${Number(f.n)}</td><td>${data}</td></tr>`);
  }
  // (The page's policy takes no style in markup: the spaces' heights are set on the cells.)
  const pad = '<tr class="pad"><td colspan="6"></td></tr>';
  const body = $('trace-table').tBodies[0];
  body.innerHTML = (first > 0 ? pad : '') + html.join('') + (count > last ? pad : '');
  if (first > 0) body.rows[0].cells[0].style.height = `${first * rowPx}px`;
  if (count > last) body.rows[body.rows.length - 1].cells[0].style.height = `${(count - last) * rowPx}px`;
  if (!traceRowPx && html.length) traceRowPx = body.rows[first > 0 ? 1 : 0].getBoundingClientRect().height || 0;
  $('trace-state').textContent = `${frames.length} frames kept` +
    (state.traceSkipped ? `; ${state.traceSkipped} came too fast for the page and are not in the trace` : '') +
    (state.traceFrozen ? '; paused' : '');
}

function drawJ1939() {
  const body = $('j1939-table').tBodies[0];
  body.replaceChildren();
  for (const r of [...state.j1939.values()].sort((a, b) => a.port - b.port || a.pgn - b.pgn)) {
    if (r.name) {
      const unit = document.querySelector(`.unit[data-name="${r.name}"]`);
      if (unit) unit.textContent = r.unit;
    }
    const tr = body.insertRow();
    cell(tr, r.interface);
    cell(tr, hex(r.pgn, 5));
    cell(tr, hex(r.sa, 2));
    cell(tr, r.priority, 'num');
    cell(tr, r.data.replace(/(..)/g, '$1 ').trim());
    cell(tr, r.name ? `${r.name} ${r.value.toFixed(1)} ${r.unit}` : '');
    cell(tr, r.count, 'num');
    cell(tr, period(r), 'num');
  }
}

function drawHistory() {
  for (const [name, id, digits] of [['engine speed', 'engine-speed', 0], ['vehicle speed', 'vehicle-speed', 1]]) {
    const list = state.history[name];
    if (list.length) $(`${id}-value`).textContent = list[list.length - 1][1].toFixed(digits);
    drawPlot($(`${id}-plot`), [{ points: list, color: '#1f6feb' }], { span: HISTORY_SECONDS, min: 0 });
  }
}

// A signal's value as the table and the plot's title show it: the number, and its label.
function signalText(s) {
  if (s.value === null) return '–';
  const number = String(Number(s.value.toPrecision(10)));
  return s.label === null ? number : `${number} (${s.label})`;
}

// The Signals view: each decoded message's signals (one row each, the message's first row
// marked), the chosen one highlighted, and its plot. The rows stay the same elements while
// the same signals are shown, their cells rewritten: a row replaced between a press of the
// mouse and its release would lose the click.
function drawSignals() {
  if (!$('view-signals').classList.contains('active')) return;
  const body = $('signals-table').tBodies[0];
  const rows = [...state.signals.values()].sort((a, b) => a.port - b.port || a.message.localeCompare(b.message));
  const keys = rows.flatMap(r => r.signals.map(s => `${r.port}:${r.message}:${s.name}`));
  const same = body.rows.length === keys.length && keys.every((k, i) => body.rows[i].dataset.key === k);
  if (!same) body.replaceChildren();
  const chosen = state.plot;
  let current = null, at = 0;
  for (const r of rows) {
    r.signals.forEach((s, i) => {
      const isChosen = chosen && chosen.port === r.port && chosen.message === r.message && chosen.signal === s.name;
      if (isChosen) current = s;
      const texts = [i === 0 ? `can${r.port}` : '', i === 0 ? r.message : '',
        i === 0 ? hex(r.id, r.extended ? 8 : 3) : '', i === 0 ? r.count : '', s.name, signalText(s), s.unit];
      let tr = body.rows[at++];
      if (!tr) {
        tr = body.insertRow();
        tr.dataset.key = `${r.port}:${r.message}:${s.name}`;
        tr.dataset.port = r.port;
        tr.dataset.message = r.message;
        tr.dataset.signal = s.name;
        if (i === 0) tr.className = 'first';
        for (const [c, cls] of [[0], [1], [2, 'mono'], [3, 'num'], [4], [5, 'num'], [6]]) cell(tr, texts[c], cls);
      } else {
        texts.forEach((t, c) => { if (tr.cells[c].textContent !== String(t)) tr.cells[c].textContent = t; });
      }
      tr.classList.toggle('chosen', Boolean(isChosen));
    });
  }
  if (!chosen) {
    say('signal-plot-name', rows.length ? 'click a signal to plot it over time' : 'no signal chosen');
    $('signal-plot-value').textContent = '';
  } else {
    say('signal-plot-name', `${chosen.message}.${chosen.signal} (can${chosen.port})` +
      (current && !current.history ? ': too many signals, no history kept for this one' : ''), current && !current.history);
    $('signal-plot-value').textContent = current ? `${signalText(current)} ${current.unit}` : '';
  }
  drawPlot($('signal-plot'), [{ points: state.plotPoints, color: '#1f6feb' }], { span: HISTORY_SECONDS });
}

function drawObd2() {
  const body = $('obd2-table').tBodies[0];
  body.replaceChildren();
  for (const a of state.answers) {
    const tr = body.insertRow();
    cell(tr, new Date(a.timestamp * 1000).toLocaleTimeString());
    cell(tr, hex(a.id, a.id > 0x7FF ? 8 : 3));
    cell(tr, hex(a.pid, 2));
    cell(tr, a.name || (pidNames.get(a.pid) || ''));
    cell(tr, a.supported ? 'supported: ' + a.supported.map(p => hex(p, 2)).join(' ')
      : a.value === null ? '' : `${Number(a.value.toFixed(3))} ${a.unit || '(raw)'}`);
    cell(tr, a.data.replace(/(..)/g, '$1 ').trim());
  }
}

function drawSensors() {
  const axes = [['x', '#cf222e'], ['y', '#1a7f37'], ['z', '#1f6feb']];
  for (const kind of ['acc', 'gyro']) {
    const list = state[kind];
    const series = axes.map(([axis, color]) => ({
      label: axis, color, points: list.map(s => [s.timestamp, s[axis]]),
    }));
    drawPlot($(`${kind}-plot`), series, { span: 20 });
    const last = list[list.length - 1];
    if (last) $(`${kind}-now`).textContent = `x ${last.x}  y ${last.y}  z ${last.z}`;
  }
}

function drawAdr() {
  const body = $('adr-table').tBodies[0];
  body.replaceChildren();
  for (const r of [...state.adr.values()]) {
    const tr = body.insertRow();
    cell(tr, `can${r.port}`);
    cell(tr, `${r.mode} (${modeNames.get(r.mode) || '?'})`);
    cell(tr, r.state, 'num');
    cell(tr, new Date(r.timestamp * 1000).toLocaleTimeString());
  }
}

function drawJ1708() {
  const body = $('j1708-table').tBodies[0];
  body.replaceChildren();
  for (const r of [...state.j1708.values()].sort((a, b) => a.mid - b.mid)) {
    const tr = body.insertRow();
    cell(tr, r.mid, 'num');
    cell(tr, r.priority, 'num');
    cell(tr, r.dlc, 'num');
    cell(tr, r.data.replace(/(..)/g, '$1 ').trim());
    cell(tr, r.count, 'num');
    cell(tr, period(r), 'num');
  }
}

const drawers = {
  can: drawCan, trace: drawTrace, j1939: drawJ1939, history: drawHistory, obd2: drawObd2,
  sensors: drawSensors, adr: drawAdr, j1708: drawJ1708, signals: drawSignals,
};

function draw() {
  for (const what of [...state.dirty]) {
    drawers[what]();
    state.dirty.delete(what);
  }
}

// ---- Controls -----------------------------------------------------------------------------

const pidNames = new Map();
const modeNames = new Map();

function showView(name) {
  for (const b of document.querySelectorAll('.tab')) b.classList.toggle('active', b.dataset.view === name);
  for (const v of document.querySelectorAll('.view')) v.classList.toggle('active', v.id === `view-${name}`);
  if (name === 'settings') readSettings();
  // The trace costs the server a frame list per update: asked for only while it is shown.
  if ((name === 'trace') !== state.traceOn) {
    state.traceOn = name === 'trace';
    if (!state.traceOn) state.trace.length = 0;
    restream();
  }
  state.dirty.add('trace');
  if (name === 'sensors') requestSamples();
  // Canvases draw even while hidden; redraw once shown.
  state.dirty.add('history'); state.dirty.add('sensors'); state.dirty.add('signals');
  scheduleDraw();
}

function say(id, text, bad) {
  const el = $(id);
  el.textContent = text;
  el.style.color = bad ? 'var(--bad)' : '';
}

// A CAN speed code as the box reports it, in words.
const SPEEDS = { 0: '1 Mbit/s', 1: '800 kbit/s', 2: '500 kbit/s', 3: '250 kbit/s', 4: '200 kbit/s', 5: '125 kbit/s', 8: 'off' };
const speedName = code => SPEEDS[code] || `unknown (code ${code})`;

async function readSettings() {
  say('settings-state', 'reading…');
  try {
    const s = await get('/api/settings');
    $('set-firmware').textContent = s.firmware ?? '(no answer)';
    $('set-sku').textContent = s.sku ?? '(no answer)';
    $('set-uart').textContent = s.uart_text;
    $('set-speeds').textContent = `can0: ${speedName(s.port0_speed_code)}, can1: ${speedName(s.port1_speed_code)}`;
    $('set-modes').textContent = `can0: ${s.port0_mode_name} (mode ${s.port0_mode}), can1: ${s.port1_mode_name} (mode ${s.port1_mode})`;
    $('set-j1708').textContent = `${s.j1708_mode_name} (mode ${s.j1708_mode}), ${s.j1708_retries} retries`;
    $('set-adr-period').textContent = `${s.can_to_adr_period} (in the box's unit)`;
    $('set-fb').textContent = s.fb_flag === null ? '(no answer)'
      : `${s.fb_flag ? 'on' : 'off'} (flag ${s.fb_flag}), calibration data ${s.fb_calibration ? 'present' : 'absent'}`;
    $('set-acc-scale').textContent = s.acc_full_scale ?? '(no answer)';
    say('settings-state', `read at ${new Date().toLocaleTimeString()}`);
  } catch (e) {
    say('settings-state', e.message, true);
  }
}

function settingBody(name) {
  switch (name) {
    case 'acc_full_scale': return { acc_full_scale: Number($('in-acc-scale').value) };
    case 'nmea': return { nmea: Number($('in-nmea').value) };
    case 'fb_flag': return { fb_flag: Number($('in-fb-flag').value) };
    case 'uart5': return { uart5: Number($('in-uart5').value) };
    case 'can': return { can: { port: Number($('in-can-port').value), bitrate: Number($('in-can-bitrate').value),
                                silent: $('in-can-silent').checked } };
  }
  return {};
}

const QUESTIONS = {
  save: 'Store the current settings in the box?',
  'factory-reset': 'Restore the box\'s factory settings?',
  reboot: 'Reboot the box? It is silent for a moment.',
  uart: 'Change the box\'s link speed? It may then talk at another speed than this console.',
};

async function requestSamples() {
  if (!$('sensors-live').checked) return;
  try {
    const r = await post('/api/sensors', { acc: true, gyro: true });
    say('sensors-state', r.text);
  } catch (e) {
    say('sensors-state', e.message, true);
    addEvent({ kind: 'error', text: `sensors: ${e.message}`, record: {} });
  }
}

async function start() {
  if (!token) {
    addEvent({ kind: 'error', record: {},
      text: 'this page has no token: it shows the traffic but cannot send commands; open the console\'s address with ?token=' });
  }
  const info = await get('/api/info');
  $('port-name').textContent = `${info.port}${info.simulated ? ' (simulated box)' : ''}, ${info.baud} baud`;
  for (const p of info.pids) {
    pidNames.set(p.pid, p.name);
    const o = new Option(`${hex(p.pid, 2)} ${p.name}${p.unit ? ` (${p.unit})` : ''}`, p.pid);
    $('obd2-pid').add(o);
  }
  $('obd2-pid').value = '12';
  for (const m of info.modes) modeNames.set(m.mode, m.name);
  for (const port of [0, 1]) {
    const select = $(`mode-${port}`);
    for (const m of info.modes) select.add(new Option(m.name, m.mode));
    select.value = String(state.modes[port]);
    select.addEventListener('change', async () => {
      try {
        await post('/api/mode', { port, mode: Number(select.value) });
      } catch (e) {
        addEvent({ kind: 'error', text: `can${port} mode: ${e.message}`, record: {} });
        select.value = String(state.modes[port]);
      }
    });
  }

  for (const b of document.querySelectorAll('.tab')) b.addEventListener('click', () => showView(b.dataset.view));
  say('signals-state', info.dbc
    ? 'Every message the DBC files decoded, with its signals\' latest values. Click a signal to plot its last minute.'
    : 'No DBC file: start the console with --dbc FILE to see the signals of the messages it describes.', !info.dbc);
  // A click on a signal's row plots it: the stream starts again with its history.
  $('signals-table').tBodies[0].addEventListener('click', e => {
    const tr = e.target.closest('tr');
    if (!tr) return;
    state.plot = { port: Number(tr.dataset.port), message: tr.dataset.message, signal: tr.dataset.signal };
    state.plotPoints = [];
    state.dirty.add('signals');
    scheduleDraw();
    restream();
  });
  $('can-pause').addEventListener('click', () => {
    state.paused = !state.paused;
    // Paused, the tables show the rows as they were (a filter then picks among them) and the
    // log holds what they show: nothing received after the pause.
    state.frozen = state.paused ? new Map([...state.can].map(([k, r]) => [k, { ...r }])) : null;
    state.pausedAt = state.paused ? Math.max(0, ...[...state.can.values()].map(r => r.last)) : 0;
    $('can-pause').textContent = state.paused ? 'Resume' : 'Pause';
    say('can-paused', state.paused ? 'paused: the tables hold still, the box goes on' : '');
    // Drawn at once, so that what shows from the click on is what the pause holds.
    drawCan();
  });
  $('can-filter').addEventListener('input', () => { drawCan(); });
  for (const id of ['trace-port', 'trace-ids', 'trace-data']) $(id).addEventListener('input', () => drawTrace(true));
  $('trace-box').addEventListener('scroll', () => drawTrace(true), { passive: true });
  if (!info.allow_send) {
    for (const el of $('send-form').elements) el.disabled = true;
    say('send-result', 'sending is off: start the console with --allow-send to send frames');
  }
  $('send-form').addEventListener('submit', async ev => {
    ev.preventDefault();
    const body = { port: Number($('send-port').value), frame: $('send-frame').value.trim() };
    if ($('send-period').value) body.period_ms = Number($('send-period').value);
    try {
      const r = await post('/api/send', body);
      say('send-result', r.job ? `sending ${r.frame} every ${r.period_ms} ms` : `sent ${r.frame}`);
    } catch (e) {
      say('send-result', e.message, true);
    }
  });
  $('send-stop-all').addEventListener('click', () => post('/api/send-stop', {}).then(r => say('send-result', `stopped ${r.count}`)).catch(e => say('send-result', e.message, true)));
  $('trace-pause').addEventListener('click', () => {
    state.traceFrozen = state.traceFrozen ? null : state.trace.slice();
    $('trace-pause').textContent = state.traceFrozen ? 'Resume' : 'Pause';
    drawTrace(true);
  });
  $('can-clear').addEventListener('click', () => {
    for (const [key, r] of state.can) if (silentFor(r) > silentAfter()) state.can.delete(key);
    state.dirty.add('can');
    scheduleDraw();
  });
  $('obd2-form').addEventListener('submit', async ev => {
    ev.preventDefault();
    try {
      await post('/api/obd2', { port: Number($('obd2-port').value), pid: Number($('obd2-pid').value),
                                ext: $('obd2-ext').checked });
      say('obd2-result', 'sent; answers appear below');
    } catch (e) {
      say('obd2-result', e.message, true);
    }
  });
  $('sensors-live').addEventListener('change', requestSamples);
  // A data request keeps the box's sensors streaming for a while; ask again before it ends.
  setInterval(() => { if ($('view-sensors').classList.contains('active')) requestSamples(); }, 5000);
  // Highlights of bytes that stopped changing fade even when no update comes.
  setInterval(() => { state.dirty.add('can'); scheduleDraw(); }, CHANGED_MS);

  $('settings-read').addEventListener('click', readSettings);
  for (const b of document.querySelectorAll('button[data-setting]')) {
    b.addEventListener('click', async () => {
      try {
        const r = await post('/api/settings', settingBody(b.dataset.setting));
        const refused = r.results.filter(x => !x.ok).map(x => x.setting);
        say('settings-result', refused.length ? `the box refused: ${refused.join(', ')}` : `${b.dataset.setting} set`, refused.length);
        readSettings();
      } catch (e) {
        say('settings-result', e.message, true);
      }
    });
  }
  for (const b of document.querySelectorAll('button[data-action]')) {
    b.addEventListener('click', async () => {
      const action = b.dataset.action;
      if (!confirm(QUESTIONS[action])) return;
      say('settings-result', `${action}…`);
      try {
        const body = { action, confirm: true };
        if (action === 'uart') body.code = Number($('in-uart').value);
        const r = await post('/api/maintenance', body);
        say('settings-result', `${action}: ${r.result}`);
      } catch (e) {
        say('settings-result', e.message, true);
      }
    });
  }

  follow();
}

let streamAbort = null;

// Opens the stream again at once (with or without the trace).
function restream() {
  if (streamAbort) streamAbort.abort();
}

// The event stream, read through fetch so that a refusal's reason can be shown.
async function stream() {
  streamAbort = new AbortController();
  const params = new URLSearchParams();
  if (state.traceOn) params.set('trace', '1');
  if (state.plot) {
    params.set('plot_port', state.plot.port);
    params.set('plot_message', state.plot.message);
    params.set('plot_signal', state.plot.signal);
  }
  const query = params.toString();
  const res = await fetch(`/api/events${query ? `?${query}` : ''}`,
    { headers: { 'X-Mivo-Token': token }, signal: streamAbort.signal });
  if (!res.ok) {
    const answer = await res.json().catch(() => ({}));
    throw new Error(answer.error || `HTTP ${res.status}`);
  }
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) throw new Error('the console ended the stream');
    buffer += value;
    let end;
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const event = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      if (event.startsWith('data: ')) {
        apply(JSON.parse(event.slice(6)));
        stream.flowed = true;
      }
    }
  }
}

const RETRY_SECONDS = [1, 2, 4, 8, 15, 30];

// Keeps the stream open: after a refusal or a lost connection it waits, longer each time
// (back to the shortest once updates flowed), and says why and for how long.
async function follow() {
  for (let attempt = 0; ; attempt++) {
    let why;
    stream.flowed = false;
    try {
      await stream();
    } catch (e) {
      if (e.name === 'AbortError') { attempt = -1; continue; }  // asked for: at once
      why = e.message;
    }
    if (stream.flowed) attempt = 0;
    const wait = RETRY_SECONDS[Math.min(attempt, RETRY_SECONDS.length - 1)];
    const s = $('box-status');
    s.className = 'status bad';
    for (let left = wait; left > 0; left--) {
      s.textContent = `no connection to the console (${why}): trying again in ${left} s`;
      await new Promise(r => setTimeout(r, 1000));
    }
    s.textContent = `no connection to the console (${why}): trying again now`;
  }
}

start().catch(e => addEvent({ kind: 'error', text: `the page could not start: ${e.message}`, record: {} }));
