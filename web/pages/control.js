// The control page of one instrument: builds a control for every parameter
// from /api/parameters, shows the setup in force and the status as the
// server pushes them over /ws, sends each change through the JSON API, and
// draws the timing diagram from the geometry the server computes.
'use strict';

const k = Number(location.pathname.split('/').pop()) || 0;
const api = '/api/instruments/' + k;
const SVG = 'http://www.w3.org/2000/svg';

let table = [];          // the parameters, as /api/parameters gives them
let setup = {};          // the setup in force, as last pushed
const dirty = new Set(); // controls being edited: a push does not overwrite them
let range = null;        // the diagram's window in seconds, or null: fit
let socket = null;
let session = null;        // what /api/session said last

function $(id) { return document.getElementById(id); }

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) e.setAttribute(key, value);
  if (text !== undefined) e.textContent = text;
  return e;
}

function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs || {})) e.setAttribute(key, value);
  if (text !== undefined) e.textContent = text;
  return e;
}

async function call(method, url, body) {
  const options = {method, headers: {}};
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const response = await fetch(url, options);
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (!response.ok) throw new Error((data && data.error) || response.statusText);
  return data;
}

// ---- Login ---------------------------------------------------------------------

async function refreshSession() {
  const s = await call('GET', '/api/session');
  session = s;
  $('login').hidden = !s.passwordRequired || s.loggedIn;
  $('logout').hidden = !s.passwordRequired || !s.loggedIn;
  $('openNote').hidden = s.passwordRequired;
  const nav = $('instruments');
  nav.textContent = '';
  for (let i = 0; i < s.instruments; ++i) {
    const a = el('a', {href: '/control/' + i}, 'inst' + i);
    if (i === k) a.className = 'current';
    nav.append(a, ' ');
  }
  // A socket opened before the login cannot change anything: open it again, at once.
  if (socket && socket.readyState === WebSocket.OPEN && socket.mayChange !== s.mayChange) {
    socket.reopen = true;
    socket.close();
  }
  return s;
}

$('login').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('loginMessage').textContent = '';
  const password = $('password').value;
  $('password').value = '';  // a refused password is typed again, not added to
  try {
    await call('POST', '/login', {password});
  } catch (e) {
    $('loginMessage').textContent = e.message;
  }
  await refreshSession();
});

$('logout').addEventListener('submit', async (event) => {
  event.preventDefault();
  await call('POST', '/logout');
  await refreshSession();
});

// ---- Controls ----------------------------------------------------------------------

function microseconds(seconds) {
  // Whole picoseconds, so 1.5e-6 shows as 1.5, not 1.4999999999999998.
  return Math.round(seconds * 1e12) / 1e6;
}

// Enter in a field sends that field; the form itself never submits (that
// would load the page again).
$('panel').addEventListener('submit', (event) => event.preventDefault());

function buildPanel() {
  const panel = $('panel');
  panel.textContent = '';
  let box = null;
  for (const p of table) {
    if (!box || box.dataset.group !== p.group) {
      box = el('fieldset', {'data-group': p.group});
      box.append(el('legend', {}, p.group));
      panel.append(box);
    }
    const row = el('span', {class: 'field'});
    row.append(el('label', {for: p.name}, p.label + ':'));
    let control;
    if (p.kind === 'time') {
      control = el('input', {id: p.name, name: p.name, type: 'text', inputmode: 'decimal', size: '10',
                             title: 'microseconds, ' + microseconds(p.min) + ' to ' + microseconds(p.max)});
      control.addEventListener('input', () => dirty.add(p.name));
      control.addEventListener('change', () => send(p, control));
      control.addEventListener('keydown', (e) => { if (e.key === 'Enter') send(p, control); });
      row.append(control, el('span', {class: 'unit'}, 'µs'));
    } else if (p.kind === 'switch') {
      control = el('input', {id: p.name, name: p.name, type: 'checkbox'});
      control.addEventListener('change', () => send(p, control));
      row.append(control);
    } else {
      control = el('select', {id: p.name, name: p.name});
      for (const c of p.choices) control.append(el('option', {value: c.name}, c.label));
      control.addEventListener('change', () => send(p, control));
      row.append(control);
    }
    row.append(el('span', {id: p.name + '-error', class: 'error', role: 'alert'}));
    box.append(row);
  }
}

function valueOf(p, control) {
  if (p.kind === 'switch') return control.checked;
  if (p.kind === 'choice') return control.value;
  const text = control.value.trim().replace(',', '.');
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text)) throw new Error('not a number of microseconds');
  return Number(text) / 1e6;
}

async function send(p, control) {
  const error = $(p.name + '-error');
  let value;
  try {
    value = valueOf(p, control);
  } catch (e) {
    error.textContent = e.message;
    return;
  }
  if (control.sending === JSON.stringify(value)) return;  // Enter, then the change event: once
  control.sending = JSON.stringify(value);
  try {
    const reply = await call('PUT', api + '/parameters/' + p.name, {value});
    error.textContent = '';
    dirty.delete(p.name);
    show(reply);
  } catch (e) {
    error.textContent = e.message;
    dirty.delete(p.name);
    showSetup(setup);
  } finally {
    control.sending = undefined;
  }
}

function showSetup(values) {
  setup = values;
  for (const p of table) {
    const control = $(p.name);
    if (!control || dirty.has(p.name) || control.sending !== undefined) continue;
    const v = values[p.name];
    if (p.kind === 'time') control.value = v === null ? '' : String(microseconds(v));
    else if (p.kind === 'switch') control.checked = !!v;
    else control.value = v === null ? '' : v;
  }
}

function showStatus(status) {
  const state = $('state');
  state.textContent = status.state;
  state.className = 'badge ' + (status.ready ? 'good' : 'bad');
  $('statusText').textContent = status.message || status.info;
}

function show(instrument) {
  $('title').textContent = 'Ombrix-5 ' + instrument.name;
  document.title = 'Ombrix-5 ' + instrument.name;
  showSetup(instrument.setup);
  showStatus(instrument.status);
  drawSoon();
}

// ---- Live updates --------------------------------------------------------------------

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  socket = new WebSocket(scheme + location.host + '/ws');
  socket.mayChange = session && session.mayChange;
  const mine = socket;
  socket.addEventListener('open', () => {
    $('connection').textContent = 'live';
    $('connection').className = 'badge good';
  });
  socket.addEventListener('message', (event) => {
    const message = JSON.parse(event.data);
    if (message.type === 'state' && message.k === k) show(message);
  });
  socket.addEventListener('close', () => {
    $('connection').textContent = 'reconnecting';
    $('connection').className = 'badge bad';
    // Every state is sent again on connecting: the page resynchronises.
    setTimeout(connect, mine.reopen ? 0 : 1000);
  });
}

// ---- Actions ----------------------------------------------------------------------------

async function action(run) {
  $('actionMessage').textContent = '';
  try {
    await run();
  } catch (e) {
    $('actionMessage').textContent = e.message;
  }
}

for (const name of ['reload', 'fpga', 'off', 'restore']) {
  $(name).addEventListener('click', () => action(async () => show(await call('POST', api + '/' + name))));
}

async function refreshSetups() {
  const names = await call('GET', '/api/setups');
  const list = $('setupNames');
  list.textContent = '';
  for (const n of names) list.append(el('option', {value: n}));
}

$('saveSetup').addEventListener('click', () => action(async () => {
  await call('PUT', api + '/setups/' + encodeURIComponent($('setupName').value));
  await refreshSetups();
}));
$('recallSetup').addEventListener('click', () => action(async () => {
  show(await call('POST', api + '/setups/' + encodeURIComponent($('setupName').value)));
}));

// ---- The timing diagram ------------------------------------------------------------------

let drawTimer = null;
let lastAxis = null;

function drawSoon() {
  clearTimeout(drawTimer);
  drawTimer = setTimeout(draw, 30);
}

async function draw() {
  const box = $('diagram');
  // The section's width less its padding, so that no scroll bar comes.
  const width = Math.max(400, Math.min(4000, Math.round((box.parentElement.clientWidth || 980) - 20)));
  let url = api + '/diagram?width=' + width;
  if (range) url += '&from=' + range.from + '&to=' + range.to;
  let d;
  try {
    d = await call('GET', url);
  } catch (e) {
    return;
  }
  lastAxis = d.axis;
  box.setAttribute('viewBox', '0 0 ' + d.width + ' ' + d.height);
  box.setAttribute('width', d.width);
  box.setAttribute('height', d.height);
  box.textContent = '';
  const a = d.axis;
  box.append(svg('rect', {x: 0, y: 0, width: d.width, height: d.height, class: 'background'}));
  for (const t of a.ticks) {
    box.append(svg('line', {x1: t.x, x2: t.x, y1: a.top, y2: a.bottom, class: 'grid'}));
    box.append(svg('text', {x: t.x, y: a.bottom + 14, class: 'tick'}, t.label));
  }
  box.append(svg('line', {x1: a.left, x2: a.right, y1: a.bottom, y2: a.bottom, class: 'axis'}));
  box.append(svg('text', {x: a.right, y: a.bottom + 28, class: 'unit'}, a.unit));
  for (const lane of d.lanes) {
    const g = svg('g', {class: 'lane ' + lane.kind + (lane.grey ? ' grey' : ''), 'data-name': lane.name});
    g.append(svg('text', {x: 6, y: (lane.high + lane.low) / 2 + 4, class: 'name'}, lane.name));
    if (lane.note) g.append(svg('text', {x: 6, y: lane.bottom - 3, class: 'note'}, lane.note));
    if (lane.kind === 'channel') {
      const rest = lane.restHigh ? lane.high : lane.low;
      const away = lane.restHigh ? lane.low : lane.high;
      let path = 'M' + a.left + ' ' + rest;
      for (const p of lane.pulses) {
        path += ' H' + p.x0 + ' V' + away + ' H' + p.x1 + ' V' + rest;
      }
      path += ' H' + a.right;
      g.append(svg('path', {d: path, class: 'signal'}));
      for (const m of lane.marks) {
        g.append(svg('path', {d: 'M' + (m.x - 4) + ' ' + (away - 8) + ' l4 6 l4 -6 z', class: 'mark'}));
        if (m.text) g.append(svg('text', {x: m.x + 6, y: away - 3, class: 'note'}, m.text));
      }
    } else {
      if (lane.dead[1] > lane.dead[0]) {
        g.append(svg('rect', {x: lane.dead[0], y: lane.high, width: lane.dead[1] - lane.dead[0],
                              height: lane.low - lane.high, class: 'dead'}));
      }
      for (const x of lane.events) g.append(svg('line', {x1: x, x2: x, y1: lane.high, y2: lane.low, class: 'event'}));
    }
    if (lane.train) {
      g.append(svg('rect', {x: lane.train.x0, y: lane.high, width: Math.max(1, lane.train.x1 - lane.train.x0),
                            height: lane.low - lane.high, class: 'train'}));
      g.append(svg('text', {x: lane.train.x0 + 4, y: lane.high - 2, class: 'note'}, lane.train.text));
    }
    box.append(g);
  }
}

// The time at pixel column x, in seconds.
function timeAt(x) {
  const a = lastAxis;
  return a.from + (x - a.left) / Math.max(1, a.right - a.left) * a.span;
}

function zoom(factor, centreX) {
  if (!lastAxis) return;
  const a = lastAxis;
  const centre = centreX === undefined ? a.from + a.span / 2 : timeAt(centreX);
  const span = Math.max(2e-8, Math.min(20, a.span * factor));
  const share = (centre - a.from) / a.span;
  range = {from: centre - share * span, to: centre - share * span + span};
  drawSoon();
}

function columnOf(event) {
  const box = $('diagram');
  const r = box.getBoundingClientRect();
  const scale = box.viewBox.baseVal && box.viewBox.baseVal.width ? box.viewBox.baseVal.width / r.width : 1;
  return (event.clientX - r.left) * scale;
}

$('zoomIn').addEventListener('click', () => zoom(0.5));
$('zoomOut').addEventListener('click', () => zoom(2));
$('fit').addEventListener('click', () => { range = null; drawSoon(); });
$('diagram').addEventListener('wheel', (event) => {
  event.preventDefault();
  zoom(event.deltaY < 0 ? 0.8 : 1.25, columnOf(event));
}, {passive: false});

let dragFrom = null;
$('diagram').addEventListener('pointerdown', (event) => {
  if (!lastAxis) return;
  dragFrom = {x: columnOf(event), from: lastAxis.from, span: lastAxis.span};
  $('diagram').setPointerCapture(event.pointerId);
});
$('diagram').addEventListener('pointermove', (event) => {
  if (!dragFrom) return;
  const a = lastAxis;
  const shift = (columnOf(event) - dragFrom.x) / Math.max(1, a.right - a.left) * dragFrom.span;
  range = {from: dragFrom.from - shift, to: dragFrom.from - shift + dragFrom.span};
  drawSoon();
});
$('diagram').addEventListener('pointerup', () => { dragFrom = null; });

// ---- Start -----------------------------------------------------------------------------------

(async () => {
  await refreshSession();
  table = await call('GET', '/api/parameters');
  buildPanel();
  show(await call('GET', api));
  refreshSetups().catch(() => {});
  connect();
})();
