// The spectrum display: the list, a 1-D plot with overlays and a region, or a 2-D colour map
// with projections; live updates through the browser's one events connection; the whole view
// kept in the URL.

import {ApiError, counts, describe, listSpectra, quoted, style} from './api.js';
import {coordinateOf, energyAt, polyOf, polynomial} from './calibration.js';
import {connectEvents} from './live.js';
import {THEMES, drawHistogram, drawMap} from './plot.js';
import {FIT_COLUMNS, calibrate, drawResiduals, findPeaks, fitRegion, fitRows, fitText} from './fit.js';
import {regionFigures} from './region.js';

const MAX_1D = 65536; // values fetched for a 1-D spectrum; more are read in blocks
const MAX_2D = 512; // blocks per side of a colour map
const STALE_MS = 3000; // a stream silent this long no longer counts as live (heartbeats come every 2 s)
const POLL_MS = 2000;
const POLL_TIMEOUT_MS = 3000;
const FIRST_EVENT_MS = 1500; // how long an opened view waits for the stream before it fetches
const LIST_MS = 10000;
const RATE_WINDOW_MS = 10000;

const $ = (id) => document.getElementById(id);

const state = {
    name: '', desc: null, shape: '', data: null,
    peaks: null, // the server's peak candidates, or null
    fit: null, // the server's fit of the region, or null
    overlays: [], // [{name, desc, data}]
    view: null, // {x0, x1} (1-D) or {x0, x1, y0, y1} (2-D): axis coordinates
    undo: [],
    region: null, // [from, to] channels
    projection: null,
    style: null, // the colour map and tick rule, from the server
    layout: null, // where the last drawing put its frame
    samples: [], // [time, total] of recent reads, for the count rate
    updated: 0, // when the shown data was last read
    tried: 0, // when a read was last begun
    live: {covered: new Set(), lastSign: 0, heartbeats: false, down: true, pollFailed: false},
    missing: false, // the last read found no such spectrum
    busy: false, again: false, full: false, waiting: null, listed: '', chips: '',
};

let events = null;

// ---- the URL keeps the view ----

function readURL() {
    const q = new URL(location.href).searchParams;
    const pair = (key) => {
        const m = /^(-?[\d.]+)_(-?[\d.]+)$/.exec(q.get(key) || '');
        return m ? [Number(m[1]), Number(m[2])] : null;
    };
    $('log').checked = q.get('log') === '1';
    if (q.get('axis')) $('axis').value = q.get('axis') === 'channel' ? 'channel' : 'energy';
    $('normalise').checked = q.get('norm') === '1';
    $('align').checked = q.get('align') === '1';
    if (q.get('sides')) $('sides').value = q.get('sides');
    const x = pair('x'), y = pair('y');
    return {name: q.get('spectrum') || '', overlays: q.getAll('overlay'), region: pair('region'),
            view: x ? (y ? {x0: x[0], x1: x[1], y0: y[0], y1: y[1]} : {x0: x[0], x1: x[1]}) : null};
}

function writeURL() {
    const q = new URLSearchParams();
    if (state.name) q.set('spectrum', state.name);
    const v = state.view, d = state.desc;
    if (v && d && !sameView(v, wholeView(d))) {
        q.set('x', `${+v.x0.toFixed(3)}_${+v.x1.toFixed(3)}`);
        if (v.y0 !== undefined) q.set('y', `${v.y0}_${v.y1}`);
    }
    if ($('log').checked) q.set('log', '1');
    if ($('axis').value === 'channel') q.set('axis', 'channel');
    for (const o of state.overlays) q.append('overlay', o.name);
    if ($('normalise').checked) q.set('norm', '1');
    if ($('align').checked) q.set('align', '1');
    if (state.region) q.set('region', `${state.region[0]}_${state.region[1]}`);
    if ($('sides').value !== '5') q.set('sides', $('sides').value);
    const url = `${location.pathname}?${q.toString().replace(/%2F/g, '/')}`;
    if (url !== location.pathname + location.search) history.replaceState(null, '', url);
}

function sameView(a, b) {
    return a.x0 === b.x0 && a.x1 === b.x1 && a.y0 === b.y0 && a.y1 === b.y1;
}

// ---- the list ----

async function loadList() {
    const f = $('filter').value.trim();
    const pattern = f === '' ? '*' : (/[*?[]/.test(f) ? f : `*${f}*`);
    try {
        const body = await listSpectra(pattern);
        const key = JSON.stringify(body.spectra.map((s) => [s.name, s.ranges, s.dimensions, s.hasCounts]));
        if (key === state.listed) return;
        state.listed = key;
        const items = body.spectra.map((s) => {
            const li = document.createElement('li');
            li.textContent = s.name;
            const small = document.createElement('small');
            small.textContent = s.ranges.join('\u00d7') + (s.hasCounts ? '' : ' never written');
            li.append(small);
            li.dataset.name = s.name;
            li.tabIndex = 0;
            if (s.name === state.name) li.className = 'current';
            return li;
        });
        $('list').replaceChildren(...items);
        const pick = $('overlay');
        pick.replaceChildren(new Option('add a spectrum\u2026', ''));
        for (const s of body.spectra) if (s.dimensions === 1) pick.append(new Option(s.name, s.name));
    } catch (e) {
        showError(`list: ${e.message}`);
    }
}

function showError(message) {
    $('error').textContent = message || '';
}

// ---- opening and reading ----

function wholeView(desc) {
    const [b1, b2] = desc.bases, [r1, r2] = desc.ranges;
    return desc.dimensions === 2 ? {x0: b1, x1: b1 + r1, y0: b2, y1: b2 + r2} : {x0: b1, x1: b1 + r1};
}

function shapeOf(desc) {
    return `${desc.dimensions}:${desc.bases}:${desc.ranges}:${desc.type}`;
}

// Shows a spectrum; a view from the URL is kept when it fits it.
function openSpectrum(name, wanted = {}) {
    state.name = name;
    state.desc = null;
    state.shape = '';
    state.data = null;
    state.view = wanted.view || null;
    state.region = wanted.region || null;
    state.peaks = null;
    state.fit = null;
    showFit();
    state.undo = [];
    state.projection = null;
    state.samples = [];
    state.updated = 0;
    state.tried = 0;
    state.overlays = (wanted.overlays || []).filter((n) => n !== name).map(overlayOf);
    for (const li of $('list').children) li.className = li.dataset.name === name ? 'current' : '';
    document.body.dataset.spectrum = name;
    $('title').textContent = name;
    $('regionfrom').value = state.region ? state.region[0] : '';
    $('regionto').value = state.region ? state.region[1] : '';
    if (matchMedia('(max-width: 700px)').matches) $('sidebox').open = false;
    showOverlays();
    watchNames();
    // The first read waits for the stream to cover the name, so that no change between the
    // read and the stream's start is lost; a stream that does not come is not waited for.
    clearTimeout(state.waiting);
    state.waiting = setTimeout(() => refresh(true), FIRST_EVENT_MS);
    writeURL();
}

function overlayOf(name) {
    return {name, desc: null, data: null};
}

function watchNames() {
    if (events) events.watch([state.name, ...state.overlays.map((o) => o.name)].filter(Boolean));
}

// Reads the description, and the counts when they may have changed, then redraws.  Calls
// that arrive while one runs fold into one more run after it.
async function refresh(full = true) {
    state.full = state.full || full;
    if (state.busy) {
        state.again = true;
        return;
    }
    state.busy = true;
    clearTimeout(state.waiting);
    try {
        do {
            state.again = false;
            const whole = state.full;
            state.full = false;
            await readShown(whole);
        } while (state.again);
    } finally {
        state.busy = false;
    }
}

async function readShown(full, again = true) {
    const name = state.name;
    if (!name) return;
    state.tried = Date.now();
    let desc;
    try {
        // A view that polls because the stream fell silent must learn soon whether the server
        // still answers.
        desc = await describe(name, full ? undefined : POLL_TIMEOUT_MS);
        state.live.pollFailed = false;
    } catch (e) {
        if (name !== state.name) return;
        if (e.status === 0) state.live.pollFailed = true;
        if (e.status === 404) state.missing = true;
        showError(`${name}: ${e.status === 404 ? 'no such spectrum (deleted?); waiting for it' : e.message}`);
        showLive();
        return;
    }
    if (name !== state.name) return;
    if (state.missing) { // made at last: the stream may watch it now
        state.missing = false;
        watchNames();
    }
    const same = state.desc && JSON.stringify(state.desc) === JSON.stringify(desc);
    if (!full && same && state.data) {
        noteTotal(desc.total);
        state.updated = Date.now();
        showLive();
        return;
    }
    const shape = shapeOf(desc);
    if (state.shape && shape !== state.shape) {
        // A spectrum re-created with another shape: the old view means nothing for it.
        state.view = null;
        state.region = null;
        state.undo = [];
        state.projection = null;
        state.samples = [];
        $('regionfrom').value = $('regionto').value = '';
        $('projsummary').textContent = '';
    }
    state.shape = shape;
    state.view = fitView(state.view, desc);
    let data;
    try {
        data = desc.dimensions === 2 ? await read2d(name, state.view) : await read1d(name, desc);
    } catch (e) {
        // Re-created between the two reads: once more, from its new description.
        if (e instanceof ApiError && e.status === 400 && again) return readShown(true, false);
        showError(`${name}: ${e.message}`);
        return;
    }
    const overlays = [];
    for (const o of state.overlays) {
        try {
            const od = await describe(o.name);
            const data = od.dimensions === 1 ? await read1d(o.name, od) : null;
            overlays.push({name: o.name, desc: od, data});
        } catch (e) {
            overlays.push({name: o.name, desc: null, data: null, error: e.message});
        }
    }
    if (name !== state.name) return;
    state.desc = desc;
    state.data = data;
    // Overlays added or removed meanwhile stay so.
    state.overlays = state.overlays.map((o) => overlays.find((x) => x.name === o.name) || o);
    noteTotal(desc.total);
    state.updated = Date.now();
    const classes = document.body.classList;
    classes.remove('dims0', 'dims1', 'dims2');
    classes.add(`dims${desc.dimensions}`);
    offerDownloads(desc.dimensions);
    classes.toggle('nocal', !(polyOf(desc, 1) || polyOf(desc, 2)));
    document.body.dataset.total = String(desc.total);
    document.body.dataset.updated = String(state.updated);
    showSummary();
    showError(overlays.filter((o) => o.error).map((o) => `overlay ${o.name}: ${o.error}`).join('; '));
    showOverlays();
    draw();
    showRegion();
    showLive();
    if (state.projection) await project(false);
    writeURL();
}

// A view that lies within the spectrum, or the whole of it.
function fitView(v, desc) {
    const w = wholeView(desc);
    if (!v || (v.y0 === undefined) !== (desc.dimensions !== 2)) return w;
    const x0 = Math.max(w.x0, v.x0), x1 = Math.min(w.x1, v.x1);
    if (!(x1 - x0 >= 1)) return w;
    if (desc.dimensions !== 2) return {x0, x1};
    const y0 = Math.max(w.y0, Math.floor(v.y0)), y1 = Math.min(w.y1, Math.ceil(v.y1));
    if (!(y1 - y0 >= 1)) return w;
    return {x0: Math.floor(x0), x1: Math.ceil(x1), y0, y1};
}

async function read1d(name, desc) {
    const rebin = Math.max(1, Math.ceil(desc.ranges[0] / MAX_1D));
    const range = desc.ranges[0] - desc.ranges[0] % rebin;
    const body = await counts(name, {range, rebin});
    return {base: body.base, rebin: body.rebin, counts: body.counts};
}

// A colour map of the zoomed window, at most MAX_2D blocks a side.
async function read2d(name, v) {
    const r1 = v.x1 - v.x0, r2 = v.y1 - v.y0;
    const k1 = Math.max(1, Math.ceil(r1 / MAX_2D)), k2 = Math.max(1, Math.ceil(r2 / MAX_2D));
    const body = await counts(name, {base: v.x0, range: Math.max(k1, r1 - r1 % k1), base2: v.y0,
                                     range2: Math.max(k2, r2 - r2 % k2), rebin: k1, rebin2: k2});
    return {base: [body.base, body.base2], rebin: [body.rebin, body.rebin2], rows: body.counts};
}

function noteTotal(total) {
    const now = Date.now(), s = state.samples;
    if (s.length && total < s[s.length - 1][1]) s.length = 0; // zeroed
    s.push([now, total]);
    while (s.length > 2 && now - s[1][0] > 2 * RATE_WINDOW_MS) s.shift();
}

// Counts a second over about the last RATE_WINDOW_MS.  While the stream is live and says
// nothing changed, the last total still holds now, so a spectrum that stops filling goes to 0.
function countRate() {
    const s = state.samples;
    if (!s.length) return null;
    const end = liveState() === 'live' ? Date.now() : s[s.length - 1][0];
    let i = 0;
    while (i < s.length - 1 && end - s[i + 1][0] >= RATE_WINDOW_MS) i++;
    const [t0, n0] = s[i], n1 = s[s.length - 1][1];
    return end > t0 ? (n1 - n0) / ((end - t0) / 1000) : null;
}

function showSummary() {
    const d = state.desc;
    const cal = [1, 2].slice(0, d.dimensions).map((k) => d.texts.calibration[String(k)]).filter(Boolean);
    const parts = [`${d.ranges.join(' \u00d7 ')} channels`, d.type, `total ${d.total}`,
                   `maximum ${d.maximum}`, `modified ${d.modified || '-'}`];
    if (cal.length) parts.push(`calibration ${cal.join(', ')}`);
    const box = $('summary');
    box.replaceChildren(parts.join(', '));
    if (!d.hasCounts) {
        const note = document.createElement('span');
        note.className = 'note';
        note.textContent = ' \u2014 never written: no counts yet';
        box.append(note);
    }
}

// ---- live state ----

function clock(t) {
    return t ? new Date(t).toLocaleTimeString([], {hour12: false}) : '-';
}

function liveState() {
    const l = state.live, now = Date.now();
    if (!state.name) return 'idle';
    if (l.pollFailed) return 'stopped';
    const covered = l.covered.has(state.name) && !l.down;
    if (covered && l.heartbeats && now - l.lastSign <= STALE_MS) return 'live';
    if (!state.tried) return 'connecting';
    return 'polling'; // a view its stream does not serve, a silent stream, a missing spectrum
}

function showLive() {
    const s = liveState();
    document.body.dataset.live = s;
    const rate = countRate();
    const rateText = rate === null ? '' : ` \u00b7 ${formatRate(rate)} counts/s`;
    const text = {
        idle: '',
        connecting: 'connecting\u2026',
        live: `live \u00b7 updated ${clock(state.updated)}${rateText}`,
        polling: `${unconfirmed() ? 'live updates unconfirmed (the server sends no heartbeat)'
            : `no live updates since ${clock(state.live.lastSign || state.updated)}`}: reading every ` +
            `${POLL_MS / 1000} s \u00b7 updated ${clock(state.updated)}${rateText}`,
        stopped: `no updates since ${clock(state.updated)}: the server does not answer`,
    }[s];
    if ($('livetext').textContent !== text) $('livetext').textContent = text;
}

// A stream that covers the view but cannot show it is alive: a server without heartbeats.
function unconfirmed() {
    const l = state.live;
    return l.covered.has(state.name) && !l.down && !l.heartbeats;
}

function formatRate(r) {
    return Math.abs(r) >= 100 ? String(Math.round(r)) : r.toFixed(1);
}

// Whether the view shows one of these names, as its spectrum or an overlay.
function shows(names) {
    return names.includes(state.name) || state.overlays.some((o) => names.includes(o.name));
}

// Messages from the events hub.
function onEvent(m) {
    const l = state.live;
    if (m.type === 'open') {
        for (const n of m.names) l.covered.add(n);
        l.down = false;
        l.lastSign = Date.now();
        if (shows(m.names)) refresh(true);
    } else if (m.type === 'change') {
        l.lastSign = Date.now();
        if (shows([m.name])) refresh(true);
    } else if (m.type === 'beat') {
        l.lastSign = m.at;
        l.heartbeats = m.heartbeats;
        l.down = false;
    } else if (m.type === 'down') {
        l.down = true;
        l.covered = new Set();
        if (state.updated) refresh(false); // a view still opening reads once, when its wait ends
    }
    showLive();
}

// Without live updates the view reads the description every POLL_MS, and the counts when it
// changed.
function tick() {
    showLive();
    const s = liveState();
    const due = Date.now() - state.tried >= POLL_MS - 100;
    if ((s === 'polling' || s === 'stopped') && due && !state.busy) refresh(false);
}

// ---- drawing ----

function theme() {
    return document.body.classList.contains('dark') ? THEMES.dark : THEMES.light;
}

function energyAxis() {
    return $('axis').value === 'energy';
}

function plotSize(box, dims) {
    const width = Math.max(240, Math.floor(box.clientWidth));
    const height = Math.round(Math.min(560, Math.max(220, width * (dims === 2 ? 0.62 : 0.45))));
    return {width, height};
}

// Everything a drawing of the shown spectrum needs, for the page or for a picture.
function plotInput(size, look) {
    const {desc, data, view} = state;
    const dims = desc.dimensions;
    const poly1 = energyAxis() ? polyOf(desc, 1) : null;
    const note = desc.hasCounts ? null : 'never written: no counts yet';
    const title = (poly, k) => `${dims === 2 ? `axis ${k}: ` : ''}${poly ? 'energy (keV)' : 'channel'}`;
    if (dims === 2) {
        const poly2 = energyAxis() ? polyOf(desc, 2) : null;
        const [k1, k2] = data.rebin;
        const block = k1 * k2 > 1 ? ` (cell: sum of ${k1} \u00d7 ${k2})` : '';
        const titles = {xTitle: title(poly1, 1), yTitle: title(poly2, 2) + block};
        return {...size, ...look, ...titles, data, poly1, poly2, note};
    }
    const series = shownSeries();
    const colours = look.theme.series;
    const legend = series.length < 2 ? null
        : series.map((s, k) => ({label: s.label, colour: colours[k % colours.length]}));
    const region = regionInput();
    const words = data.rebin > 1 ? ` (bin: sum of ${data.rebin} channels)` : '';
    const fit = state.fit && state.fit.curve && {curve: state.fit.curve, scale: data.rebin};
    return {...size, ...look, series, legend, region, fit, markers: state.peaks, x0: view.x0, x1: view.x1, poly: poly1,
            log: $('log').checked, xTitle: title(poly1, 1), yTitle: `counts${words}`, note};
}

// The shown spectrum and its overlays as series, the overlays placed by energy and scaled to
// the same area in view when asked.
function shownSeries() {
    const {desc, data, view} = state;
    const series = [{...data, label: state.name}];
    const mainPoly = polyOf(desc, 1);
    const inView = (s) => {
        let sum = 0;
        s.counts.forEach((v, i) => {
            const u = s.place ? s.place(s.base + (i + 0.5) * s.rebin) : s.base + (i + 0.5) * s.rebin;
            if (u >= view.x0 && u < view.x1) sum += v;
        });
        return sum;
    };
    const mainArea = $('normalise').checked ? inView(data) : 0;
    for (const o of state.overlays) {
        if (!o.data) continue;
        const s = {...o.data, label: o.name};
        const p = polyOf(o.desc, 1);
        if ($('align').checked && p && mainPoly) s.place = aligner(p, mainPoly, desc);
        if ($('normalise').checked) {
            const area = inView(s);
            s.scale = area > 0 && mainArea > 0 ? mainArea / area : 1;
            s.label += ` \u00d7 ${+s.scale.toPrecision(3)}`;
        }
        series.push(s);
    }
    return series;
}

// The region and its side regions as the histogram draws them, or null.
function regionInput() {
    const figures = regionNow();
    const sides = figures && [figures.left, figures.right].filter(Boolean).map((s) => [s.from, s.to]);
    return figures && {from: figures.from, to: figures.to, background: figures.backgroundAt, sides};
}

// Overlay coordinates onto the shown spectrum's by energy: the channel of the same energy.
function aligner(from, to, desc) {
    const span = desc.ranges[0];
    const lo = desc.bases[0] - 4 * span, hi = desc.bases[0] + 5 * span;
    if (to.length === 2 && to[1] !== 0) return (u) => (energyAt(from, u) - energyAt(to, 0.5)) / to[1] + 0.5;
    return (u) => {
        const c = coordinateOf(to, energyAt(from, u), lo, hi);
        return c === null ? NaN : c;
    };
}

// The style comes once; until it has, nothing is drawn, and a failure is tried again.
async function loadStyle() {
    try {
        state.style = await style();
        draw();
        drawProjection();
    } catch (e) {
        showError(`style: ${e.message}`);
        setTimeout(loadStyle, 2000);
    }
}

function draw() {
    if (!state.desc || !state.data || !state.style) return;
    const canvas = $('plot'), size = plotSize($('plotbox'), state.desc.dimensions);
    const input = plotInput(size, {theme: theme(), dpr: window.devicePixelRatio || 1, style: state.style});
    const layout = state.desc.dimensions === 2 ? drawMap(canvas, input) : drawHistogram(canvas, input);
    state.layout = layout;
    canvas.style.height = `${size.height}px`;
    if (state.desc.dimensions === 1) drawResiduals($('residuals'), state.fit, layout, size.width, theme());
    const band = $('band');
    band.width = canvas.width;
    band.height = canvas.height;
    band.style.width = `${size.width}px`;
    band.style.height = `${size.height}px`;
    if (layout) describePlot(canvas, layout, input, size);
}

// What the plot shows, for a screen reader and for scripts: its axes and its margins.
function describePlot(canvas, layout, input, size) {
    const f = layout.frame;
    Object.assign(canvas.dataset, {left: f.left, right: size.width - f.right, top: f.top,
                                   bottom: size.height - f.bottom, xticks: layout.xTicks.join(' '),
                                   yticks: layout.yTicks.join(' '), xtitle: input.xTitle,
                                   ytitle: input.yTitle});
    if (layout.barTicks) canvas.dataset.barticks = layout.barTicks.join(' ');
    else delete canvas.dataset.barticks;
    canvas.setAttribute('aria-label', `${state.name}: ${input.xTitle} from ${layout.xTicks[0] || ''} to ` +
                        `${layout.xTicks[layout.xTicks.length - 1] || ''}, ${input.yTitle}` +
                        (input.note ? `; ${input.note}` : ''));
}

// ---- pointer, zoom and regions ----

// Axis coordinates under a pointer event.
function pointAt(event) {
    const L = state.layout, rect = $('plot').getBoundingClientRect();
    const px = event.clientX - rect.left, py = event.clientY - rect.top, f = L.frame;
    const x = L.x0 + (px - f.left) / (f.right - f.left) * (L.x1 - L.x0);
    const y = L.y0 === undefined ? null : L.y0 + (f.bottom - py) / (f.bottom - f.top) * (L.y1 - L.y0);
    return {x, y, px, py};
}

function countAt(data, c) {
    const i = Math.floor((c - data.base) / data.rebin);
    return i >= 0 && i < data.counts.length ? data.counts[i] : null;
}

function keV(e) {
    return `${+e.toFixed(3)} keV`;
}

function readout(event) {
    if (!state.layout || !state.data) return;
    const {x, y} = pointAt(event), L = state.layout, desc = state.desc;
    const inside = x >= L.x0 && x < L.x1 && (y === null || (y >= L.y0 && y < L.y1));
    if (!inside) {
        $('readout').textContent = '\u00a0';
        return;
    }
    const cx = Math.floor(x);
    if (desc.dimensions === 2) {
        const d = state.data;
        const i = Math.floor((x - d.base[0]) / d.rebin[0]), j = Math.floor((y - d.base[1]) / d.rebin[1]);
        const v = d.rows[i] && d.rows[i][j] !== undefined ? d.rows[i][j] : '-';
        const cy = Math.floor(y);
        const p1 = polyOf(desc, 1), p2 = polyOf(desc, 2);
        const [k1, k2] = d.rebin;
        const block = k1 * k2 > 1 ? ` (sum of a ${k1} \u00d7 ${k2} cell)` : '';
        $('readout').textContent = `x channel ${cx}${p1 ? ` (${keV(polynomial(p1, cx))})` : ''}   ` +
            `y channel ${cy}${p2 ? ` (${keV(polynomial(p2, cy))})` : ''}   ${v} counts${block}`;
        return;
    }
    const poly = polyOf(desc, 1);
    const bin = state.data.rebin > 1 ? ` (bin of ${state.data.rebin} channels)` : '';
    const energy = poly ? `   energy ${keV(polynomial(poly, cx))}` : '';
    let text = `channel ${cx}${energy}   ${countAt(state.data, cx)} counts${bin}`;
    for (const o of state.overlays) {
        if (!o.data) continue;
        // Aligned by energy, an overlay's count is that of its channel of the same energy.
        const own = polyOf(o.desc, 1);
        let c = cx;
        if ($('align').checked && poly && own) {
            const end = o.data.base + o.data.counts.length * o.data.rebin;
            const u = coordinateOf(own, polynomial(poly, cx), o.data.base - 1, end + 1);
            c = u === null ? null : Math.round(u - 0.5);
        }
        const v = c === null ? null : countAt(o.data, c);
        text += `   ${o.name}: ${v === null ? '-' : v}${c !== null && c !== cx ? ` (channel ${c})` : ''}`;
    }
    $('readout').textContent = text;
}

function clampView(v) {
    const w = wholeView(state.desc);
    const fit = (a, b, lo, hi, min) => {
        let width = Math.min(hi - lo, Math.max(min, b - a));
        let s = Math.min(Math.max(lo, a), hi - width);
        return [s, s + width];
    };
    const [x0, x1] = fit(v.x0, v.x1, w.x0, w.x1, 2);
    if (w.y0 === undefined) return {x0, x1};
    const [y0, y1] = fit(v.y0, v.y1, w.y0, w.y1, 1);
    return {x0: Math.floor(x0), x1: Math.ceil(x1), y0: Math.floor(y0), y1: Math.ceil(y1)};
}

function setView(v, remember = true) {
    if (!state.desc) return;
    const next = clampView(v);
    if (sameView(next, state.view)) return;
    if (remember) state.undo.push(state.view);
    if (state.undo.length > 50) state.undo.shift();
    state.view = next;
    if (state.desc.dimensions === 2) refresh(true);
    else draw();
    writeURL();
}

function undoZoom() {
    const v = state.undo.pop();
    if (v) setView(v, false);
}

function zoomBy(factor, centre) {
    const v = state.view;
    if (!v) return;
    const cx = centre ? centre.x : (v.x0 + v.x1) / 2;
    const next = {x0: cx - (cx - v.x0) * factor, x1: cx + (v.x1 - cx) * factor};
    if (v.y0 !== undefined) {
        const cy = centre && centre.y !== null ? centre.y : (v.y0 + v.y1) / 2;
        Object.assign(next, {y0: cy - (cy - v.y0) * factor, y1: cy + (v.y1 - cy) * factor});
    }
    setView(next);
}

function panBy(fx, fy = 0) {
    const v = state.view;
    if (!v) return;
    const dx = (v.x1 - v.x0) * fx, next = {x0: v.x0 + dx, x1: v.x1 + dx};
    if (v.y0 !== undefined) {
        const dy = (v.y1 - v.y0) * fy;
        Object.assign(next, {y0: v.y0 + dy, y1: v.y1 + dy});
    }
    setView(next);
}

// Gestures: one pointer drags (zoom, pan or region, as chosen; shift or the middle button
// pans), two pinch.
const pointers = new Map();
let gesture = null;

function bandContext() {
    const band = $('band'), ctx = band.getContext('2d'), dpr = window.devicePixelRatio || 1;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, band.width, band.height);
    return ctx;
}

function showBand(a, b) {
    const ctx = bandContext(), f = state.layout.frame;
    const two = state.desc.dimensions === 2;
    const x = Math.max(f.left, Math.min(a.px, b.px)), w = Math.min(f.right, Math.max(a.px, b.px)) - x;
    const y = two ? Math.max(f.top, Math.min(a.py, b.py)) : f.top;
    const h = two ? Math.min(f.bottom, Math.max(a.py, b.py)) - y : f.bottom - f.top;
    const region = gesture.mode === 'region';
    ctx.fillStyle = region ? 'rgba(255, 190, 0, 0.25)' : 'rgba(80, 130, 255, 0.18)';
    ctx.strokeStyle = region ? '#c08000' : '#3060d0';
    ctx.fillRect(x, y, w, h);
    ctx.strokeRect(x + 0.5, y + 0.5, w, h);
}

function pointerDown(event) {
    if (!state.layout || !state.desc) return;
    $('plot').setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, event);
    if (pointers.size === 2) {
        const [p, q] = [...pointers.values()];
        const middle = {clientX: (p.clientX + q.clientX) / 2, clientY: (p.clientY + q.clientY) / 2};
        gesture = {mode: 'pinch', distance: Math.hypot(p.clientX - q.clientX, p.clientY - q.clientY),
                   view: state.view, centre: pointAt(middle)};
        bandContext();
        return;
    }
    const pan = event.shiftKey || event.button === 1 || $('dragmode').value === 'pan';
    let mode = pan ? 'pan' : $('dragmode').value;
    if (mode === 'region' && state.desc.dimensions === 2) mode = 'zoom';
    gesture = {mode, from: pointAt(event), view: state.view};
    event.preventDefault();
}

function pointerMove(event) {
    readout(event);
    if (!gesture || !pointers.has(event.pointerId)) return;
    pointers.set(event.pointerId, event);
    if (gesture.mode === 'pinch' && pointers.size === 2) {
        const [p, q] = [...pointers.values()];
        const d = Math.hypot(p.clientX - q.clientX, p.clientY - q.clientY);
        if (d > 10) gesture.factor = gesture.distance / d;
        return;
    }
    const at = pointAt(event);
    if (gesture.mode === 'pan') {
        if (state.desc.dimensions !== 2) { // a 1-D plot follows the pointer; a map moves at the end
            // The channel that was under the pointer comes back under it.
            const dx = gesture.from.x - at.x;
            state.view = clampView({x0: state.view.x0 + dx, x1: state.view.x1 + dx});
            draw();
        }
        return;
    }
    showBand(gesture.from, at);
}

function pointerUp(event) {
    if (!pointers.has(event.pointerId)) return;
    pointers.delete(event.pointerId);
    const g = gesture;
    if (!g || (g.mode === 'pinch' && pointers.size)) return;
    gesture = null;
    bandContext();
    if (g.mode === 'pinch') {
        if (g.factor) {
            state.view = g.view;
            zoomBy(g.factor, g.centre);
        }
        return;
    }
    const a = g.from, b = pointAt(event);
    if (g.mode === 'pan') {
        if (state.desc.dimensions === 2) {
            state.view = g.view;
            const dx = a.x - b.x, dy = a.y - b.y;
            setView({x0: g.view.x0 + dx, x1: g.view.x1 + dx, y0: g.view.y0 + dy, y1: g.view.y1 + dy});
        } else if (!sameView(g.view, state.view)) {
            state.undo.push(g.view);
            writeURL();
        }
        return;
    }
    const click = Math.abs(a.px - b.px) < 4 && (state.desc.dimensions !== 2 || Math.abs(a.py - b.py) < 4);
    if (click) return;
    const L = state.layout;
    // The channels from the one under the lower end to the one under the higher, within the plot.
    const within = (w, lo, hi) => Math.floor(Math.min(hi - 1, Math.max(lo, w)));
    const span = (u, v, lo, hi) => [within(Math.min(u, v), lo, hi), within(Math.max(u, v), lo, hi)];
    const [lo, hi] = span(a.x, b.x, L.x0, L.x1);
    if (g.mode === 'region') {
        setRegion(lo, hi);
        return;
    }
    if (state.desc.dimensions === 2) {
        const [ylo, yhi] = span(a.y, b.y, L.y0, L.y1);
        setView({x0: lo, x1: hi + 1, y0: ylo, y1: yhi + 1});
    } else {
        setView({x0: Math.min(a.x, b.x), x1: Math.max(a.x, b.x)});
    }
}

let wheelTimer = null;
function wheel(event) {
    if (!state.layout) return;
    event.preventDefault();
    const factor = Math.pow(1.0015, Math.max(-300, Math.min(300, event.deltaY)));
    // A burst of wheel turns is one step to undo.
    const first = wheelTimer === null;
    clearTimeout(wheelTimer);
    wheelTimer = setTimeout(() => (wheelTimer = null), 400);
    const before = state.view;
    const c = pointAt(event), v = state.view;
    const next = {x0: c.x - (c.x - v.x0) * factor, x1: c.x + (v.x1 - c.x) * factor};
    if (v.y0 !== undefined) {
        Object.assign(next, {y0: c.y - (c.y - v.y0) * factor, y1: c.y + (v.y1 - c.y) * factor});
    }
    setView(next, first);
    if (!first && state.undo.length === 0) state.undo.push(before);
}

function regionNow() {
    if (!state.region || !state.data || !state.desc || state.desc.dimensions !== 1) return null;
    const sides = Math.max(0, parseInt($('sides').value, 10) || 0);
    return regionFigures(state.data, state.region[0], state.region[1], sides, polyOf(state.desc, 1));
}

function setRegion(from, to) {
    state.region = from === null ? null : [Math.min(from, to), Math.max(from, to)];
    $('regionfrom').value = state.region ? state.region[0] : '';
    $('regionto').value = state.region ? state.region[1] : '';
    draw();
    showRegion();
    writeURL();
}

function withSigma(q, digits, unit = '') {
    const f = (v) => (digits === null ? String(+v.toPrecision(10)) : v.toFixed(digits));
    return `${f(q.value)} \u00b1 ${q.sigma.toPrecision(2)}${unit}`;
}

function showRegion() {
    const r = regionNow();
    const put = (id, text) => ($(id).textContent = text);
    put('gross', r ? `${withSigma(r.gross, null)} counts` : '');
    put('background', r ? `${withSigma(r.background, 1)} counts` : '');
    put('net', r ? `${withSigma(r.net, 1)} counts` : '');
    const inKeV = (value, sigma) => (value === undefined ? '' : `, ${withSigma({value, sigma}, 3)} keV`);
    const c = r && r.centroid, w = r && r.fwhm;
    put('centroid', c ? `channel ${withSigma(c, 3)}${inKeV(c.keV, c.keVSigma)}` : '');
    const width = w && withSigma({value: w.channels, sigma: w.sigma}, 3);
    put('fwhm', w ? `${width} channels${inKeV(w.keV, w.keVSigma)}` : '');
}

// ---- peaks and fits (the server's analysis) ----

async function peaksOfSpectrum() {
    const name = state.name;
    try {
        const body = await findPeaks(name);
        if (name !== state.name) return;
        state.peaks = body.peaks;
        const n = body.peaks.length;
        $('peaksummary').textContent = `${n} peak${n === 1 ? '' : 's'}, FWHM about ${body.fwhm.toFixed(2)} channels` +
            (body.peaks.length ? ': ' + body.peaks.slice(0, 8).map((p) => (p.energy !== undefined
                ? `${p.energy.toFixed(1)} keV` : `channel ${p.position.toFixed(1)}`)).join(', ') : '');
        showError('');
        draw();
    } catch (e) {
        showError(`peaks: ${e.message}`);
    }
}

async function fitOfRegion() {
    const name = state.name;
    if (!state.region) {
        showError('fit: mark a region first');
        return;
    }
    const peaks = Math.max(0, Math.min(16, parseInt($('fitpeaks').value, 10) || 0));
    try {
        const body = await fitRegion(name, state.region[0], state.region[1], peaks, $('fittail').checked,
                                     $('fitstep').checked);
        if (name !== state.name) return;
        state.fit = body;
        showError('');
    } catch (e) {
        state.fit = null;
        showError(`fit: ${e.message}`);
    }
    showFit();
    draw();
}

function showFit() {
    const fit = state.fit, table = $('fittable');
    table.textContent = '';
    $('fitcopy').hidden = !fit;
    $('fitsummary').textContent = fit ? `channels ${fit.from}-${fit.to}, ${fit.method}, ` +
        `χ²/ndf ${fit.chi2ndf.toFixed(3)} (${fit.chi2.toFixed(1)} / ${fit.ndf})` +
        (fit.converged ? '' : ` — ${fit.status}`) : '';
    if (!fit) {
        $('residuals').width = 0;
        return;
    }
    const row = (cells, tag) => {
        const tr = document.createElement('tr');
        for (const c of cells) {
            const td = document.createElement(tag);
            td.textContent = c;
            tr.appendChild(td);
        }
        table.appendChild(tr);
    };
    row(FIT_COLUMNS, 'th');
    for (const r of fitRows(fit)) row(r, 'td');
}

async function copyFit() {
    if (!state.fit) return;
    const text = fitText(state.fit);
    try {
        await navigator.clipboard.writeText(text);
    } catch (e) {
        // Without clipboard access (no secure context), the table is selected for copying.
        const range = document.createRange();
        range.selectNodeContents($('fittable'));
        const sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
    }
    document.body.dataset.copied = text;
}

// The calibration written on the server shows once the spectrum is described again.
async function calibrateSpectrum(undo) {
    const name = state.name;
    try {
        const body = await calibrate(name, $('caltoken').value.trim(), $('calsource').value,
                                     $('callines').value.replace(/\s+/g, ''), undo);
        $('calsummary').textContent = undo ? `restored "${body.restored}"`
            : `${body.text}, from ${body.lines.length} lines (undo puts "${body.previous}" back)`;
        showError('');
        if (name === state.name) openSpectrum(name, {view: state.view, region: state.region});
    } catch (e) {
        $('calsummary').textContent = '';
        showError(`calibrate: ${e.message}`);
    }
}

function regionFromInputs() {
    const a = parseInt($('regionfrom').value, 10), b = parseInt($('regionto').value, 10);
    if (Number.isInteger(a) && Number.isInteger(b)) setRegion(a, b);
}

// ---- overlays ----

function showOverlays() {
    const colours = theme().series;
    const key = JSON.stringify([colours, state.overlays.map((o) => o.name)]);
    if (key === state.chips) return;
    state.chips = key;
    $('overlays').replaceChildren(...state.overlays.map((o, k) => {
        const chip = document.createElement('span');
        chip.className = 'chip';
        chip.dataset.name = o.name;
        const swatch = document.createElement('i');
        swatch.style.background = colours[(k + 1) % colours.length];
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.textContent = '\u00d7';
        remove.title = `remove ${o.name}`;
        remove.addEventListener('click', () => {
            state.overlays = state.overlays.filter((x) => x.name !== o.name);
            afterOverlays();
        });
        chip.append(swatch, o.name, remove);
        return chip;
    }));
}

function afterOverlays() {
    showOverlays();
    watchNames();
    writeURL();
    refresh(true);
}

// ---- projections ----

// Sums the map onto one axis, over the whole other axis or a gate on it; the server sums
// exactly by reading the other axis as one block.
async function project(fromInputs = true) {
    const desc = state.desc;
    if (!desc || desc.dimensions !== 2) return;
    let p = state.projection;
    if (fromInputs || !p) {
        const axis = parseInt($('projaxis').value, 10), other = axis === 1 ? 1 : 0;
        const lo = desc.bases[other], hi = lo + desc.ranges[other] - 1;
        let from = parseInt($('gatefrom').value, 10), to = parseInt($('gateto').value, 10);
        if (!Number.isInteger(from)) from = lo;
        if (!Number.isInteger(to)) to = hi;
        p = {axis, from: Math.max(lo, Math.min(from, to)), to: Math.min(hi, Math.max(from, to))};
    }
    if (fromInputs) {
        // A background gate on the same axis, subtracted scaled by the ratio of the widths.
        const other = p.axis === 1 ? 1 : 0, lo = desc.bases[other], hi = lo + desc.ranges[other] - 1;
        const a = parseInt($('bgfrom').value, 10), b = parseInt($('bgto').value, 10);
        p.bg = Number.isInteger(a) && Number.isInteger(b)
            ? [Math.max(lo, Math.min(a, b)), Math.min(hi, Math.max(a, b))] : null;
        if (p.bg && p.bg[1] < p.bg[0]) p.bg = null;
    }
    const own = p.axis === 1 ? 0 : 1, other = 1 - own;
    // Along the projection's own axis: rebinned to at most MAX_1D bins; across it, one block.
    const along = (d) => {
        const rebin = Math.max(1, Math.ceil(desc.ranges[d] / MAX_1D));
        return {base: desc.bases[d], range: desc.ranges[d] - desc.ranges[d] % rebin, rebin};
    };
    const sum = async (d, from, to) => {
        const a = along(d === 0 ? 1 : 0), b = {base: from, range: to - from + 1, rebin: to - from + 1};
        const [w0, w1] = d === 0 ? [b, a] : [a, b];
        const body = await counts(state.name, {base: w0.base, range: w0.range, rebin: w0.rebin,
                                               base2: w1.base, range2: w1.range, rebin2: w1.rebin});
        return d === 0 ? body.counts[0] : body.counts.map((row) => row[0]);
    };
    const rebin = along(own).rebin;
    try {
        let values = await sum(other, p.from, p.to);
        if (p.bg) {
            const bg = await sum(other, p.bg[0], p.bg[1]);
            const scale = (p.to - p.from + 1) / (p.bg[1] - p.bg[0] + 1);
            values = values.map((v, i) => v - scale * bg[i]);
        }
        // The total projection onto the gated axis, on which the gates are drawn.
        const g = along(other);
        const gated = await sum(own, desc.bases[own], desc.bases[own] + desc.ranges[own] - 1);
        state.projection = Object.assign(p, {base: desc.bases[own], rebin, values,
                                             gateAxis: {base: g.base, rebin: g.rebin, values: gated}});
        const total = values.reduce((s, v) => s + v, 0);
        $('projsummary').textContent =
            `onto axis ${p.axis}, gate ${p.from}-${p.to}` + (p.bg ? ` less ${p.bg[0]}-${p.bg[1]} scaled` : '') +
            ` on axis ${3 - p.axis}: total ${+total.toPrecision(12)}`;
        document.body.dataset.projectionTotal = String(total);
        drawProjection();
    } catch (e) {
        showError(`projection: ${e.message}`);
    }
}

function drawProjection() {
    const p = state.projection;
    if (!p || !state.style) return;
    const own = p.axis === 1 ? 0 : 1, poly = energyAxis() ? polyOf(state.desc, own + 1) : null;
    const canvas = $('projplot'), width = Math.max(240, $('projbox').clientWidth);
    const height = Math.round(Math.min(260, width * 0.45 + 80));
    drawHistogram(canvas, {width, height, dpr: window.devicePixelRatio || 1, theme: theme(), style: state.style, poly,
                           series: [{base: p.base, rebin: p.rebin, counts: p.values}], x0: p.base,
                           x1: p.base + p.values.length * p.rebin, log: $('log').checked,
                           heading: ['gated spectrum'],
                           xTitle: `axis ${p.axis}: ${poly ? 'energy (keV)' : 'channel'}`, yTitle: 'counts'});
    canvas.style.height = `${height}px`;
    // The gate (and background gate, grey) on the total projection onto the gated axis.
    const g = p.gateAxis, gaxis = 3 - p.axis, gpoly = energyAxis() ? polyOf(state.desc, gaxis) : null;
    const gc = $('gateplot'), gwidth = Math.max(240, $('gatebox').clientWidth);
    drawHistogram(gc, {width: gwidth, height, dpr: window.devicePixelRatio || 1, theme: theme(), style: state.style, poly: gpoly,
                       series: [{base: g.base, rebin: g.rebin, counts: g.values}], x0: g.base,
                       x1: g.base + g.values.length * g.rebin, log: $('log').checked,
                       heading: ['gates on the total projection'],
                       region: {from: p.from, to: p.to, sides: p.bg ? [p.bg] : []},
                       xTitle: `axis ${gaxis}: ${gpoly ? 'energy (keV)' : 'channel'}`, yTitle: 'counts'});
    gc.style.height = `${height}px`;
}

// ---- downloads: the picture, or the counts in one of the server's exchange formats ----

// Only the formats that can hold a spectrum of these dimensions are offered.
function offerDownloads(dimensions) {
    const select = $('downloadformat');
    for (const o of select.options) {
        const offered = o.dataset.dims.split(' ').includes(String(dimensions));
        o.hidden = !offered;
        o.disabled = !offered;
    }
    if (select.selectedOptions[0].disabled) select.value = 'png';
}

function download() {
    const format = $('downloadformat').value;
    if (format === 'png') downloadPicture();
    else downloadExport(format);
}

function save(href, file) {
    const a = document.createElement('a');
    a.href = href;
    a.download = file;
    document.body.append(a);
    a.click();
    a.remove();
}

// White, with the name, the time and the calibration.
function downloadPicture() {
    if (!state.desc || !state.data || !state.style) return;
    const width = Math.max(800, $('plotbox').clientWidth), d = state.desc;
    const cal = [1, 2].slice(0, d.dimensions).map((k) => d.texts.calibration[String(k)]).filter(Boolean);
    const heading = [state.name, `${new Date().toLocaleString([], {hour12: false})}   ` +
        `${cal.length ? `calibration ${cal.join(', ')}` : 'no calibration'}   total ${d.total}`];
    const size = {width, height: plotSize({clientWidth: width}, d.dimensions).height + 40};
    const input = plotInput(size, {theme: THEMES.light, dpr: 2, heading, style: state.style});
    const canvas = document.createElement('canvas');
    if (d.dimensions === 2) drawMap(canvas, input);
    else drawHistogram(canvas, input);
    // Encoded at once, within the click that asked for it: a browser may refuse a download
    // that starts later.
    save(canvas.toDataURL('image/png'), `${state.name.replace(/\//g, '_')}.png`);
}

// Fetched rather than linked, so that a refusal (a count the format cannot hold) shows on the
// page instead of arriving as a file.
async function downloadExport(format) {
    const name = state.name;
    if (!name) return;
    try {
        const response = await fetch(`/api/spectra/${quoted(name)}/export?format=${format}`,
                                     {cache: 'no-store'});
        if (!response.ok) {
            let why = response.statusText;
            try {
                const body = await response.json();
                why = body.reason || body.message || why;
            } catch (e) {
                // not JSON: the status says it
            }
            throw new ApiError(`${why} (${response.status})`, response.status);
        }
        const given = /filename="([^"]+)"/.exec(response.headers.get('Content-Disposition') || '');
        const url = URL.createObjectURL(await response.blob());
        save(url, given ? given[1] : `${name.replace(/\//g, '_')}.${format}`);
        setTimeout(() => URL.revokeObjectURL(url), 60000);
    } catch (e) {
        showError(`download as ${format}: ${e instanceof ApiError ? e.message : `the server cannot be reached (${e.message})`}`);
    }
}

// ---- wiring ----

function setTheme(dark) {
    document.body.classList.toggle('dark', dark);
    $('theme').textContent = dark ? 'light theme' : 'dark theme';
    try {
        localStorage.setItem('spectra-theme', dark ? 'dark' : 'light');
    } catch (e) {
        // storage refused (a private window): the choice lasts as long as the page
    }
    showOverlays();
    draw();
    drawProjection();
}

function keys(event) {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (/^(INPUT|SELECT|TEXTAREA)$/.test(event.target.tagName)) return;
    const actions = {
        l: () => $('log').click(),
        e: () => {
            $('axis').value = energyAxis() ? 'channel' : 'energy';
            $('axis').dispatchEvent(new Event('change'));
        },
        r: () => $('reset').click(),
        0: () => $('reset').click(),
        u: undoZoom,
        Backspace: undoZoom,
        '+': () => zoomBy(0.8),
        '=': () => zoomBy(0.8),
        '-': () => zoomBy(1.25),
        ArrowLeft: () => panBy(-0.2),
        ArrowRight: () => panBy(0.2),
        ArrowUp: () => panBy(0, 0.2),
        ArrowDown: () => panBy(0, -0.2),
        m: () => {
            const s = $('dragmode');
            const options = [...s.options].filter((o) => getComputedStyle(o).display !== 'none');
            s.value = options[(options.findIndex((o) => o.value === s.value) + 1) % options.length].value;
        },
        d: () => $('theme').click(),
        '?': () => $('helpbutton').click(),
    };
    const act = actions[event.key];
    if (act) {
        event.preventDefault();
        act();
    }
}

function init() {
    let saved = null;
    try {
        saved = localStorage.getItem('spectra-theme');
    } catch (e) {
        // storage refused: the system's choice
    }
    setTheme(saved ? saved === 'dark' : matchMedia('(prefers-color-scheme: dark)').matches);
    const wanted = readURL();
    let filterTimer = null;
    $('filter').addEventListener('input', () => {
        clearTimeout(filterTimer);
        filterTimer = setTimeout(() => {
            state.listed = '';
            loadList();
        }, 200);
    });
    $('list').addEventListener('click', (e) => {
        const li = e.target.closest('li');
        if (li) openSpectrum(li.dataset.name);
    });
    $('list').addEventListener('keydown', (e) => {
        const li = e.target.closest('li');
        if (li && e.key === 'Enter') openSpectrum(li.dataset.name);
    });
    const redraw = () => {
        draw();
        drawProjection();
        writeURL();
    };
    $('log').addEventListener('change', redraw);
    $('axis').addEventListener('change', redraw);
    $('normalise').addEventListener('change', redraw);
    $('align').addEventListener('change', redraw);
    $('reset').addEventListener('click', () => state.desc && setView(wholeView(state.desc)));
    $('undo').addEventListener('click', undoZoom);
    $('theme').addEventListener('click', () => setTheme(!document.body.classList.contains('dark')));
    $('helpbutton').addEventListener('click', () => {
        $('help').hidden = !$('help').hidden;
        $('helpbutton').setAttribute('aria-expanded', String(!$('help').hidden));
    });
    $('overlay').addEventListener('change', () => {
        const n = $('overlay').value;
        $('overlay').value = '';
        if (n && n !== state.name && !state.overlays.some((o) => o.name === n)) {
            state.overlays.push(overlayOf(n));
            afterOverlays();
        }
    });
    $('download').addEventListener('click', download);
    $('regionfrom').addEventListener('change', regionFromInputs);
    $('regionto').addEventListener('change', regionFromInputs);
    $('sides').addEventListener('change', () => {
        draw();
        showRegion();
        writeURL();
    });
    $('regionclear').addEventListener('click', () => setRegion(null, null));
    $('findpeaks').addEventListener('click', peaksOfSpectrum);
    $('fitregion').addEventListener('click', fitOfRegion);
    $('fitcopy').addEventListener('click', copyFit);
    $('calibrate').addEventListener('click', () => calibrateSpectrum(false));
    $('calundo').addEventListener('click', () => calibrateSpectrum(true));
    $('fitclear').addEventListener('click', () => {
        state.fit = null;
        state.peaks = null;
        $('peaksummary').textContent = '';
        showFit();
        draw();
    });
    $('project').addEventListener('click', () => project(true));
    const plot = $('plot');
    plot.addEventListener('pointerdown', pointerDown);
    plot.addEventListener('pointermove', pointerMove);
    plot.addEventListener('pointerup', pointerUp);
    plot.addEventListener('pointercancel', pointerUp);
    plot.addEventListener('pointerleave', () => !gesture && ($('readout').textContent = '\u00a0'));
    plot.addEventListener('wheel', wheel, {passive: false});
    plot.addEventListener('dblclick', () => $('reset').click());
    document.addEventListener('keydown', keys);
    let resizeFrame = 0;
    new ResizeObserver(() => {
        cancelAnimationFrame(resizeFrame);
        resizeFrame = requestAnimationFrame(() => {
            draw();
            drawProjection();
        });
    }).observe($('plotbox'));
    document.body.classList.add('dims0');
    events = connectEvents(onEvent);
    document.body.dataset.events = events.kind;
    setInterval(tick, 500);
    setInterval(() => document.visibilityState === 'visible' && loadList(), LIST_MS);
    loadList();
    loadStyle();
    if (wanted.name) openSpectrum(wanted.name, wanted);
}

init();
