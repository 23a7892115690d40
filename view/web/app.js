// The spectrum display: the list, a 1-D plot or a 2-D colour map on a canvas, regions,
// projections and live updates, all from the server's JSON API.
'use strict';

const MAX_1D = 65536; // values fetched for a 1-D spectrum; more are read in blocks
const MAX_2D = 512;   // blocks per side of a colour map
const $ = (id) => document.getElementById(id);

const state = {
  name: '', desc: null,        // the shown spectrum and its description
  data: null,                  // {base, rebin, counts} (1-D) or {base, rebin, rows} (2-D)
  overlay: '', overlayData: null,
  view: null,                  // zoom: {x0, x1} (1-D) or {x0, x1, y0, y1} (2-D), channels
  region: null,                // [from, to] channels, 1-D
  projection: null,            // {axis, from, to, base, values}
  events: null, busy: false, again: false,
  layout: null,                // where the last drawing put its axes
};
window.vv = state; // for tests and the curious

// ---- fetching ----

async function getJSON(url) {
  const response = await fetch(url, {cache: 'no-store'});
  const body = await response.json();
  if (!response.ok) throw new Error(`${body.reason || response.statusText} (${body.code || response.status})`);
  return body;
}

function quoted(name) { return name.split('/').map(encodeURIComponent).join('/'); }

function showError(message) { $('error').textContent = message || ''; }

async function loadList() {
  const f = $('filter').value.trim();
  const pattern = f === '' ? '*' : (/[*?[]/.test(f) ? f : `*${f}*`);
  try {
    const body = await getJSON(`/api/spectra?pattern=${encodeURIComponent(pattern)}`);
    const list = $('list');
    list.replaceChildren();
    const overlay = $('overlay');
    const keep = overlay.value;
    overlay.replaceChildren(new Option('none', ''));
    for (const s of body.spectra) {
      const li = document.createElement('li');
      li.textContent = s.name;
      const small = document.createElement('small');
      small.textContent = s.ranges.join('\u00d7');
      li.append(small);
      li.dataset.name = s.name;
      if (s.name === state.name) li.className = 'current';
      li.addEventListener('click', () => open(s.name));
      list.append(li);
      if (s.dimensions === 1) overlay.append(new Option(s.name, s.name));
    }
    overlay.value = keep;
  } catch (e) { showError(`list: ${e.message}`); }
}

// Counts of a 1-D spectrum: the whole spectrum, in blocks when it is long.
async function fetch1d(name, desc) {
  const range = desc.ranges[0];
  const rebin = Math.max(1, Math.ceil(range / MAX_1D));
  const body = await getJSON(`/api/spectra/${quoted(name)}/counts?rebin=${rebin}`);
  return {base: body.base, rebin: body.rebin, counts: body.counts};
}

// A colour map of the zoomed window, at most MAX_2D blocks a side.
async function fetch2d(name, view) {
  const r1 = view.x1 - view.x0, r2 = view.y1 - view.y0;
  const k1 = Math.max(1, Math.ceil(r1 / MAX_2D)), k2 = Math.max(1, Math.ceil(r2 / MAX_2D));
  const range1 = Math.max(k1, r1 - r1 % k1), range2 = Math.max(k2, r2 - r2 % k2);
  const body = await getJSON(`/api/spectra/${quoted(name)}/counts?base=${view.x0}&range=${range1}` +
    `&base2=${view.y0}&range2=${range2}&rebin=${k1}&rebin2=${k2}`);
  return {base: [body.base, body.base2], rebin: [body.rebin, body.rebin2], rows: body.counts};
}

function wholeView(desc) {
  const [b1, b2] = desc.bases, [r1, r2] = desc.ranges;
  return desc.dimensions === 2 ? {x0: b1, x1: b1 + r1, y0: b2, y1: b2 + r2} : {x0: b1, x1: b1 + r1};
}

async function open(name) {
  state.name = name;
  state.desc = null; state.data = null; state.view = null; state.region = null; state.layout = null;
  state.projection = null;
  $('regionfrom').value = ''; $('regionto').value = '';
  const url = new URL(location.href);
  url.searchParams.set('spectrum', name);
  history.replaceState(null, '', url);
  for (const li of $('list').children) li.className = li.dataset.name === name ? 'current' : '';
  document.body.dataset.spectrum = name;
  await refresh();
  watch();
}

// Reads the description and counts of what is shown and redraws, keeping the zoom.  Calls
// that arrive while one runs fold into one more run after it.
async function refresh() {
  if (state.busy) { state.again = true; return; }
  state.busy = true;
  try {
    do {
      state.again = false;
      const name = state.name;
      if (!name) break;
      const desc = await getJSON(`/api/spectra/${quoted(name)}`);
      if (name !== state.name) continue;
      if (!state.view) state.view = wholeView(desc);
      const data = desc.dimensions === 2 ? await fetch2d(name, state.view) : await fetch1d(name, desc);
      let overlayData = null;
      if (desc.dimensions === 1 && state.overlay) {
        try { overlayData = await fetch1d(state.overlay, await getJSON(`/api/spectra/${quoted(state.overlay)}`)); }
        catch (e) { showError(`overlay: ${e.message}`); }
      }
      if (name !== state.name) continue;
      state.desc = desc; state.data = data; state.overlayData = overlayData;
      document.body.className = `dims${desc.dimensions}`;
      document.body.dataset.total = String(desc.total);
      $('title').textContent = name;
      $('summary').textContent = `${desc.ranges.join(' \u00d7 ')} channels, ${desc.type}, ` +
        `total ${desc.total}, maximum ${desc.maximum}, modified ${desc.modified || '-'}`;
      showError('');
      draw();
      showRegion();
      if (state.projection) await project(false);
    } while (state.again);
  } catch (e) {
    showError(e.message);
  } finally {
    state.busy = false;
  }
}

// ---- live updates ----

let pollTimer = null;
function watch() {
  if (state.events) state.events.close();
  clearInterval(pollTimer);
  const names = [state.name, state.overlay].filter(Boolean);
  if (!names.length) return;
  const es = new EventSource('/api/events?' + names.map((n) => `watch=${encodeURIComponent(n)}`).join('&'));
  state.events = es;
  // The server compares against what it saw when the stream opened: a change made before
  // then, or while the stream was down, is fetched here.
  es.addEventListener('open', () => { $('live').className = 'on'; clearInterval(pollTimer); refresh(); });
  es.addEventListener('change', () => refresh());
  // Without events (a proxy that buffers them, a server at its limit) the page polls.
  es.addEventListener('error', () => {
    $('live').className = '';
    clearInterval(pollTimer);
    pollTimer = setInterval(refresh, 2000);
  });
}

// ---- drawing ----

const PAD = {left: 70, right: 16, top: 12, bottom: 40};
const COLOURS = [[13, 8, 135], [84, 2, 163], [139, 10, 165], [185, 50, 137], [219, 92, 104],
  [244, 136, 73], [254, 188, 43], [240, 249, 33]];

function colour(t) { // t in [0, 1]
  const x = Math.min(1, Math.max(0, t)) * (COLOURS.length - 1), i = Math.min(COLOURS.length - 2, Math.floor(x)), f = x - i;
  return COLOURS[i].map((c, k) => Math.round(c + (COLOURS[i + 1][k] - c) * f));
}

function niceTicks(lo, hi, n) {
  const span = hi - lo;
  if (!(span > 0)) return [lo];
  const step0 = span / n, mag = Math.pow(10, Math.floor(Math.log10(step0)));
  const step = [1, 2, 5, 10].map((m) => m * mag).find((s) => s >= step0);
  const ticks = [];
  for (let t = Math.ceil(lo / step) * step; t <= hi + 1e-9; t += step) ticks.push(+t.toPrecision(12));
  return ticks;
}

function axes(ctx, w, h, x0, x1, yticks, ylabel) {
  ctx.strokeStyle = '#444'; ctx.fillStyle = '#333'; ctx.font = '12px sans-serif';
  ctx.strokeRect(PAD.left, PAD.top, w - PAD.left - PAD.right, h - PAD.top - PAD.bottom);
  ctx.textAlign = 'center'; ctx.textBaseline = 'top';
  for (const t of niceTicks(x0, x1, 8)) {
    const x = PAD.left + (t - x0) / (x1 - x0) * (w - PAD.left - PAD.right);
    ctx.beginPath(); ctx.moveTo(x, h - PAD.bottom); ctx.lineTo(x, h - PAD.bottom + 4); ctx.stroke();
    ctx.fillText(String(t), x, h - PAD.bottom + 6);
  }
  ctx.textAlign = 'right'; ctx.textBaseline = 'middle';
  for (const [y, label] of yticks) {
    ctx.beginPath(); ctx.moveTo(PAD.left - 4, y); ctx.lineTo(PAD.left, y); ctx.stroke();
    ctx.fillText(label, PAD.left - 6, y);
  }
  ctx.save(); ctx.translate(14, (PAD.top + h - PAD.bottom) / 2); ctx.rotate(-Math.PI / 2);
  ctx.textAlign = 'center'; ctx.fillText(ylabel, 0, 0); ctx.restore();
}

// A histogram of 1-D data {base, rebin, counts} over channels [x0, x1) on a canvas.
function plot1d(canvas, series, x0, x1, log, extra) {
  const ctx = canvas.getContext('2d'), w = canvas.width, h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  const pw = w - PAD.left - PAD.right, ph = h - PAD.top - PAD.bottom;
  let ymax = 0, ymin = Infinity;
  for (const s of series) {
    const i0 = Math.max(0, Math.floor((x0 - s.base) / s.rebin)), i1 = Math.min(s.counts.length, Math.ceil((x1 - s.base) / s.rebin));
    for (let i = i0; i < i1; i++) { const v = s.counts[i]; if (v > ymax) ymax = v; if (v > 0 && v < ymin) ymin = v; }
  }
  if (!(ymax > 0)) ymax = 1;
  const lo = log ? Math.log10(Math.min(ymin === Infinity ? 1 : ymin, 1) * 0.5) : 0;
  const hi = log ? Math.log10(ymax * 2) : ymax * 1.05;
  const ypix = (v) => {
    const t = log ? (Math.log10(Math.max(v, Math.pow(10, lo))) - lo) / (hi - lo) : v / hi;
    return PAD.top + ph * (1 - t);
  };
  const xpix = (c) => PAD.left + (c - x0) / (x1 - x0) * pw;
  if (extra) extra(ctx, xpix, ypix, ph);
  ctx.save();
  ctx.beginPath(); ctx.rect(PAD.left, PAD.top, pw, ph); ctx.clip();
  series.forEach((s, k) => {
    ctx.strokeStyle = k === 0 ? '#1f4fa0' : '#d0402a'; ctx.lineWidth = 1.2;
    ctx.beginPath();
    const i0 = Math.max(0, Math.floor((x0 - s.base) / s.rebin)), i1 = Math.min(s.counts.length, Math.ceil((x1 - s.base) / s.rebin));
    let first = true;
    for (let i = i0; i < i1; i++) {
      const xa = xpix(s.base + i * s.rebin), xb = xpix(s.base + (i + 1) * s.rebin), y = ypix(s.counts[i]);
      if (first) { ctx.moveTo(xa, ypix(0)); first = false; }
      ctx.lineTo(xa, y); ctx.lineTo(xb, y);
    }
    ctx.stroke();
  });
  ctx.restore();
  const yt = log ? niceTicks(Math.ceil(lo), Math.floor(hi), 6).filter(Number.isInteger).map((e) => [ypix(Math.pow(10, e)), `1e${e}`])
    : niceTicks(0, hi, 6).map((v) => [ypix(v), String(v)]);
  axes(ctx, w, h, x0, x1, yt, 'counts');
  return {x0, x1, pw, ph};
}

function draw() {
  const {desc, data, view} = state, canvas = $('plot');
  if (!desc || !data) return;
  const log = $('log').checked;
  if (desc.dimensions !== 2) {
    const series = [data].concat(state.overlayData ? [state.overlayData] : []);
    state.layout = plot1d(canvas, series, view.x0, view.x1, log, (ctx, xpix, ypix, ph) => {
      if (!state.region) return;
      const [a, b] = state.region;
      ctx.fillStyle = 'rgba(255, 200, 0, 0.25)';
      ctx.fillRect(xpix(a), PAD.top, xpix(b + 1) - xpix(a), ph);
      const r = regionStats();
      if (r) { // the straight background under the region
        ctx.strokeStyle = '#888'; ctx.setLineDash([4, 3]);
        ctx.beginPath(); ctx.moveTo(xpix(a + 0.5), ypix(r.left)); ctx.lineTo(xpix(b + 0.5), ypix(r.right)); ctx.stroke();
        ctx.setLineDash([]);
      }
    });
    return;
  }
  // 2-D: rows along dimension 1 (x), each row the blocks along dimension 2 (y).
  const ctx = canvas.getContext('2d'), w = canvas.width, h = canvas.height;
  const barw = 60;
  ctx.clearRect(0, 0, w, h);
  const pw = w - PAD.left - PAD.right - barw, ph = h - PAD.top - PAD.bottom;
  const n1 = data.rows.length, n2 = n1 ? data.rows[0].length : 0;
  let max = 0;
  for (const row of data.rows) for (const v of row) if (v > max) max = v;
  const img = new ImageData(Math.max(1, n1), Math.max(1, n2));
  const lmax = Math.log10(max + 1);
  for (let i = 0; i < n1; i++) for (let j = 0; j < n2; j++) {
    const v = data.rows[i][j], p = ((n2 - 1 - j) * n1 + i) * 4;
    if (v > 0) {
      const c = colour(Math.log10(v + 1) / lmax);
      img.data[p] = c[0]; img.data[p + 1] = c[1]; img.data[p + 2] = c[2];
    } else { img.data[p] = img.data[p + 1] = img.data[p + 2] = 255; }
    img.data[p + 3] = 255;
  }
  const off = document.createElement('canvas');
  off.width = img.width; off.height = img.height;
  off.getContext('2d').putImageData(img, 0, 0);
  ctx.imageSmoothingEnabled = false;
  const x1 = data.base[0] + n1 * data.rebin[0], y1 = data.base[1] + n2 * data.rebin[1];
  ctx.drawImage(off, PAD.left, PAD.top, pw, ph);
  const yt = niceTicks(data.base[1], y1, 6).map((v) => [PAD.top + ph * (1 - (v - data.base[1]) / (y1 - data.base[1])), String(v)]);
  axes(ctx, w - barw, h, data.base[0], x1, yt, 'axis 2');
  // The colour scale, logarithmic.
  const bx = w - barw + 4;
  for (let y = 0; y < ph; y++) {
    const c = colour(1 - y / ph);
    ctx.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
    ctx.fillRect(bx, PAD.top + y, 14, 1);
  }
  ctx.fillStyle = '#333'; ctx.textAlign = 'left'; ctx.textBaseline = 'top';
  ctx.fillText(String(max), bx + 16, PAD.top);
  ctx.textBaseline = 'bottom';
  ctx.fillText('1', bx + 16, PAD.top + ph);
  ctx.fillText('log', bx + 16, PAD.top + ph / 2);
  state.layout = {x0: data.base[0], x1, y0: data.base[1], y1, pw, ph};
}

// ---- cursor, zoom and regions ----

function polyOf(desc, dimension) {
  const text = desc.texts.calibration[String(dimension)] || '';
  const m = /^\s*poly\s+(.*)$/i.exec(text);
  if (!m) return null;
  const c = m[1].trim().split(/[\s,]+/).map(Number);
  return c.length && c.every(Number.isFinite) ? c : null;
}
function energy(coefficients, channel) { return coefficients.reduce((s, a, k) => s + a * Math.pow(channel, k), 0); }

function channelAt(event) {
  const canvas = $('plot'), rect = canvas.getBoundingClientRect(), L = state.layout;
  const px = (event.clientX - rect.left) * canvas.width / rect.width, py = (event.clientY - rect.top) * canvas.height / rect.height;
  const x = L.x0 + (px - PAD.left) / L.pw * (L.x1 - L.x0);
  const y = L.y0 === undefined ? null : L.y0 + (1 - (py - PAD.top) / L.ph) * (L.y1 - L.y0);
  return {x, y, px};
}

function countAt1d(data, c) {
  const i = Math.floor((c - data.base) / data.rebin);
  return i >= 0 && i < data.counts.length ? data.counts[i] : null;
}

function readout(event) {
  if (!state.layout || !state.data) return;
  const {x, y} = channelAt(event), desc = state.desc;
  if (x < state.layout.x0 || x >= state.layout.x1) { $('readout').textContent = '\u00a0'; return; }
  const cx = Math.floor(x);
  if (desc.dimensions === 2) {
    const d = state.data, i = Math.floor((x - d.base[0]) / d.rebin[0]), j = Math.floor((y - d.base[1]) / d.rebin[1]);
    const v = d.rows[i] && d.rows[i][j] !== undefined ? d.rows[i][j] : '-';
    const block = d.rebin[0] * d.rebin[1] > 1 ? ` (sum of a ${d.rebin[0]}\u00d7${d.rebin[1]} block)` : '';
    $('readout').textContent = `x ${cx}  y ${Math.floor(y)}  counts ${v}${block}`;
    return;
  }
  const poly = polyOf(desc, 1);
  const e = poly ? `  energy ${energy(poly, cx).toFixed(3)}` : '';
  let text = `channel ${cx}${e}  counts ${countAt1d(state.data, cx)}`;
  if (state.overlayData) text += `  overlay ${countAt1d(state.overlayData, cx)}`;
  $('readout').textContent = text;
}

let drag = null;
function startDrag(event) {
  if (!state.layout) return;
  drag = {from: channelAt(event), band: null};
}
function endDrag(event) {
  if (!drag) return;
  const a = drag.from, b = channelAt(event);
  drag = null;
  const L = state.layout;
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const lo = Math.floor(clamp(Math.min(a.x, b.x), L.x0, L.x1 - 1)), hi = Math.floor(clamp(Math.max(a.x, b.x), L.x0, L.x1 - 1));
  if (Math.abs(a.px - b.px) < 4) return; // a click, not a drag
  if (state.desc.dimensions !== 2 && $('dragmode').value === 'region') {
    setRegion(lo, hi);
    return;
  }
  if (state.desc.dimensions === 2) {
    const ylo = Math.floor(clamp(Math.min(a.y, b.y), L.y0, L.y1 - 1)), yhi = Math.floor(clamp(Math.max(a.y, b.y), L.y0, L.y1 - 1));
    state.view = {x0: lo, x1: hi + 1, y0: ylo, y1: Math.max(yhi + 1, ylo + 1)};
    refresh();
  } else {
    state.view = {x0: lo, x1: Math.max(hi + 1, lo + 2)};
    draw();
  }
}

// Gross area, the net area above a straight line through the counts at the region's two
// edges, the centroid of the net counts and their full width at half maximum, in channels.
function regionStats() {
  if (!state.region || !state.data || state.desc.dimensions !== 1) return null;
  const d = state.data, [a, b] = state.region;
  const values = [];
  for (let c = a; c <= b; c += d.rebin) { const v = countAt1d(d, c); if (v === null) return null; values.push(v); }
  const n = values.length;
  const left = values[0], right = values[n - 1];
  let gross = 0, net = 0, moment = 0, peak = -Infinity, at = 0;
  const netv = values.map((v, i) => {
    const bg = n > 1 ? left + (right - left) * i / (n - 1) : v;
    return v - bg;
  });
  values.forEach((v, i) => {
    const c = a + i * d.rebin + (d.rebin - 1) / 2;
    gross += v; net += netv[i]; moment += netv[i] * c;
    if (netv[i] > peak) { peak = netv[i]; at = i; }
  });
  const centroid = net > 0 ? moment / net : null;
  let fwhm = null;
  if (peak > 0) {
    const half = peak / 2;
    let l = at, r = at;
    while (l > 0 && netv[l - 1] > half) l--;
    while (r < n - 1 && netv[r + 1] > half) r++;
    if (l > 0 && r < n - 1) {
      const xl = (l - 1) + (half - netv[l - 1]) / (netv[l] - netv[l - 1]);
      const xr = r + (netv[r] - half) / (netv[r] - netv[r + 1]);
      fwhm = (xr - xl) * d.rebin;
    }
  }
  return {gross, net, centroid, fwhm, left, right};
}

function setRegion(from, to) {
  state.region = from === null ? null : [Math.min(from, to), Math.max(from, to)];
  $('regionfrom').value = state.region ? state.region[0] : '';
  $('regionto').value = state.region ? state.region[1] : '';
  draw();
  showRegion();
}

function showRegion() {
  const r = regionStats();
  const poly = state.desc && state.desc.dimensions === 1 ? polyOf(state.desc, 1) : null;
  $('gross').textContent = r ? String(r.gross) : '';
  $('net').textContent = r ? String(+r.net.toFixed(6)) : '';
  $('centroid').textContent = r && r.centroid !== null ? r.centroid.toFixed(3) + (poly ? ` (energy ${energy(poly, r.centroid).toFixed(3)})` : '') : '';
  $('fwhm').textContent = r && r.fwhm !== null ? r.fwhm.toFixed(3) : '';
}

function regionFromInputs() {
  const a = parseInt($('regionfrom').value, 10), b = parseInt($('regionto').value, 10);
  if (Number.isInteger(a) && Number.isInteger(b)) setRegion(a, b);
}

// ---- projections ----

// Sums the counts of the map onto one axis, over the whole other axis or a gate on it; the
// server sums exactly by reading the other axis as one block.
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
  const width = p.to - p.from + 1, name = state.name;
  const own = p.axis === 1 ? 0 : 1;
  const rebinOwn = Math.max(1, Math.ceil(desc.ranges[own] / MAX_1D));
  const range = desc.ranges[own] - desc.ranges[own] % rebinOwn;
  const q = p.axis === 1
    ? `base=${desc.bases[0]}&range=${range}&rebin=${rebinOwn}&base2=${p.from}&range2=${width}&rebin2=${width}`
    : `base=${p.from}&range=${width}&rebin=${width}&base2=${desc.bases[1]}&range2=${range}&rebin2=${rebinOwn}`;
  try {
    const body = await getJSON(`/api/spectra/${quoted(name)}/counts?${q}`);
    const values = p.axis === 1 ? body.counts.map((row) => row[0]) : body.counts[0];
    state.projection = Object.assign(p, {base: desc.bases[own], rebin: rebinOwn, values});
    const total = values.reduce((s, v) => s + v, 0);
    $('projsummary').textContent = `onto axis ${p.axis}, gate ${p.from}-${p.to} on axis ${3 - p.axis}: total ${total}`;
    document.body.dataset.projectionTotal = String(total);
    plot1d($('projplot'), [{base: desc.bases[own], rebin: rebinOwn, counts: values}],
      desc.bases[own], desc.bases[own] + range, $('log').checked);
  } catch (e) { showError(`projection: ${e.message}`); }
}

// ---- the PNG download ----

function download() {
  const canvas = $('plot');
  canvas.toBlob((blob) => {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = `${(state.name || 'spectrum').replace(/\//g, '_')}.png`;
    document.body.append(a); a.click(); a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  });
}

// ---- wiring ----

function init() {
  let filterTimer = null;
  $('filter').addEventListener('input', () => { clearTimeout(filterTimer); filterTimer = setTimeout(loadList, 200); });
  $('log').addEventListener('change', () => { draw(); if (state.projection) project(false); });
  $('reset').addEventListener('click', () => {
    if (!state.desc) return;
    state.view = wholeView(state.desc);
    if (state.desc.dimensions === 2) refresh(); else draw();
  });
  $('overlay').addEventListener('change', () => { state.overlay = $('overlay').value; refresh(); watch(); });
  $('download').addEventListener('click', download);
  $('regionfrom').addEventListener('change', regionFromInputs);
  $('regionto').addEventListener('change', regionFromInputs);
  $('regionclear').addEventListener('click', () => setRegion(null, null));
  $('project').addEventListener('click', () => project(true));
  const plot = $('plot');
  plot.addEventListener('mousemove', readout);
  plot.addEventListener('mousedown', startDrag);
  window.addEventListener('mouseup', (e) => endDrag(e));
  plot.addEventListener('dblclick', () => $('reset').click());
  document.body.className = 'dims0';
  loadList();
  const wanted = new URL(location.href).searchParams.get('spectrum');
  if (wanted) open(wanted);
}

window.vvSetRegion = setRegion;
window.vvRegionStats = regionStats;
init();
