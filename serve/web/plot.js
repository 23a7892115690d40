// Drawing, as pure functions of their data: a histogram of 1-D series, or a colour map with
// its scale, on a canvas.  Every label is measured before the margins are chosen, so none is
// cut at any magnitude; the drawing is scaled to the device's pixels.  Each returns where it
// put the frame and what its axes show, for the pointer and for a description of the plot.

import {energyAt} from './calibration.js';

export const THEMES = {
    light: {
        background: '#ffffff', text: '#222222', frame: '#444444', grid: '#e6e6e6',
        series: ['#1f4fa0', '#d0402a', '#2a8a3a', '#9a40b0', '#c08000', '#008a8a'],
        region: 'rgba(255, 190, 0, 0.28)', sides: 'rgba(120, 120, 120, 0.16)', background_line: '#666666',
        note: '#b00020', empty: '#ffffff', fit: '#d62728', fit_parts: '#ff9f1c',
    },
    dark: {
        background: '#16181c', text: '#e4e4e4', frame: '#a0a0a0', grid: '#2a2d33',
        series: ['#6fa8ff', '#ff7a5c', '#6ad27a', '#d08cff', '#ffc24a', '#4fd6d6'],
        region: 'rgba(255, 190, 0, 0.22)', sides: 'rgba(200, 200, 200, 0.14)', background_line: '#bbbbbb',
        note: '#ff7070', empty: '#16181c', fit: '#ff5a5a', fit_parts: '#ffc24a',
    },
};

const FONT = 'system-ui, "DejaVu Sans", sans-serif';
const LABEL = 12, TITLE = 13, SMALL = 9, PAD = 6, TICK = 5, GAP = 4, BAR = 14;

// The tick rule is the library's, the one of spectool's pictures and the Tk viewer; its
// constants come from the server (/api/style's "ticks"), and tests hold the two to the same
// ticks.  rules: {multiples, countWant, countHeadroom, logHeadroom, logTicks, most}.

// Round ticks over [lo, hi], about want of them, and their step: 1, 2 or 5 times a power of
// ten, each counted from the first so that no rounding accumulates.  Ends that are no finite
// numbers give none, and a span a double cannot step through its ends alone.
export function niceTicks(lo, hi, want, rules) {
    want = Math.min(200, Math.max(1, want));
    const span = hi - lo;
    if (!Number.isFinite(lo) || !Number.isFinite(hi)) return {values: [], step: 1};
    if (!(span > 0)) return {values: [lo], step: 1};
    const raw = span / want, p = Math.pow(10, Math.floor(Math.log10(raw)));
    let step = p;
    for (const m of rules.multiples) {
        step = m * p;
        if (step >= raw) break;
    }
    const ends = {values: [lo, hi], step: span};
    if (!Number.isFinite(step) || !(step > 0)) return ends;
    const first = Math.ceil(lo / step - 1e-9) * step, most = Math.min(want * 4 + 4, rules.most);
    const values = [];
    for (let k = 0; k < most; k++) {
        const t = first + k * step;
        if (!(t <= hi + step * 1e-9)) break;
        if (values.length && !(t > values[values.length - 1])) return ends;
        values.push(Math.abs(t) < step * 1e-9 ? 0 : t);
    }
    return {values, step};
}

// A tick value with as many decimals as its step needs; beyond what fixed notation shows, the
// shortest form that tells ticks apart (C's %.9g).
export function formatTick(v, step) {
    if (Math.abs(v) >= 1e15 || step < 1e-12) return general9(v);
    const decimals = step >= 1 ? 0 : Math.ceil(-Math.log10(step) - 1e-9);
    return v.toFixed(Math.min(100, decimals));
}

function general9(v) {
    if (!Number.isFinite(v)) return Number.isNaN(v) ? 'nan' : v > 0 ? 'inf' : '-inf';
    if (v === 0) return Object.is(v, -0) ? '-0' : '0';
    const [mantissa, e] = v.toExponential(8).split('e');
    const exponent = Number(e), trim = (t) => (t.includes('.') ? t.replace(/\.?0+$/, '') : t);
    if (exponent < -4 || exponent >= 9)
        return `${trim(mantissa)}e${exponent < 0 ? '-' : '+'}${String(Math.abs(exponent)).padStart(2, '0')}`;
    return trim(v.toFixed(8 - exponent));
}

// A label: plain text, or a power of ten as "10" with a raised exponent.
function power(exponent) {
    return {text: '10', exponent: String(exponent)};
}
function plain(text) {
    return {text, exponent: ''};
}

function font(size) {
    return `${size}px ${FONT}`;
}

function labelWidth(ctx, label) {
    ctx.font = font(LABEL);
    let w = ctx.measureText(label.text).width;
    if (label.exponent) {
        ctx.font = font(SMALL);
        w += 1 + ctx.measureText(label.exponent).width;
    }
    return Math.ceil(w);
}

function widest(ctx, labels) {
    return labels.reduce((w, l) => Math.max(w, labelWidth(ctx, l)), 0);
}

function labelText(label) {
    return label.exponent ? `1e${label.exponent}` : label.text;
}

// Draws a label with its anchor at (x, y): align left, right or center, baseline middle.
function drawLabel(ctx, label, x, y, align, colour) {
    const w = labelWidth(ctx, label);
    const left = align === 'right' ? x - w : align === 'center' ? x - w / 2 : x;
    ctx.fillStyle = colour;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    ctx.font = font(LABEL);
    ctx.fillText(label.text, left, y);
    if (label.exponent) {
        const base = ctx.measureText(label.text).width;
        ctx.font = font(SMALL);
        ctx.fillText(label.exponent, left + base + 1, y - LABEL * 0.4);
    }
}

// Prepares the canvas for width x height CSS pixels at the device's ratio.
function surface(canvas, width, height, dpr, theme) {
    const w = Math.max(1, Math.round(width * dpr)), h = Math.max(1, Math.round(height * dpr));
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    const ctx = canvas.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, width, height);
    ctx.fillStyle = theme.background;
    ctx.fillRect(0, 0, width, height);
    return ctx;
}

// The count axis of a histogram: range and labelled ticks, as spectool draws it.  On a log
// axis the bottom is half the smallest positive count's decade, at most 1.
export function countAxis(minimum, maximum, smallestPositive, log, rules) {
    if (log) {
        const decade = (v, round) => (Number.isFinite(v) && v > 0
            ? Math.min(400, Math.max(-400, round(Math.log10(v)))) : 0);
        const bottom = Math.min(0, decade(smallestPositive, Math.floor));
        const top = Math.max(bottom + 1, decade((maximum > 1 ? maximum : 1) * rules.logHeadroom, Math.ceil));
        const every = top - bottom > rules.logTicks ? Math.ceil((top - bottom) / rules.logTicks) : 1;
        const ticks = [];
        for (let k = bottom; k <= top && ticks.length < rules.most; k += every)
            ticks.push({value: Math.pow(10, k), label: power(k)});
        return {lo: 0.5 * Math.pow(10, bottom), hi: Math.pow(10, top), log: true, ticks};
    }
    const lo0 = minimum < 0 ? minimum : 0, raw = maximum + rules.countHeadroom * (maximum - lo0);
    const {values, step} = niceTicks(lo0, raw, rules.countWant, rules);
    const hi = Math.ceil(raw / step - 1e-9) * step;
    if (values.length && values[values.length - 1] < hi - step * 1e-9 && values.length < rules.most)
        values.push(hi);
    const lo = values.length ? Math.min(lo0, values[0]) : lo0;
    return {lo, hi, log: false, ticks: values.map((v) => ({value: v, label: plain(formatTick(v, step))}))};
}

// Ticks along an axis of coordinates [u0, u1): channel numbers, or round energies placed at
// the coordinates that have them (channel k covers [k, k + 1), its energy poly(k)); an energy
// the calibration does not reach over the axis gets no tick.
export function axisTicks(u0, u1, poly, want, rules) {
    if (!poly || !poly.length) {
        const {values, step} = niceTicks(u0, u1, want, rules);
        return values.map((v) => ({at: v, label: plain(formatTick(v, step))}));
    }
    const e0 = energyAt(poly, u0), e1 = energyAt(poly, u1);
    const {values, step} = niceTicks(Math.min(e0, e1), Math.max(e0, e1), want, rules);
    const ticks = [];
    for (const e of values) {
        let a = u0, b = u1;
        for (let k = 0; k < 60; k++) {
            const m = 0.5 * (a + b);
            if ((e0 < e1) === (energyAt(poly, m) < e)) a = m;
            else b = m;
        }
        const at = 0.5 * (a + b);
        if (Math.abs(energyAt(poly, at) - e) <= Math.abs(e1 - e0) * 1e-6 + 1e-9)
            ticks.push({at, label: plain(formatTick(e, step))});
    }
    return ticks;
}

// Ticks that fit the axis's length: as many as leave room for their widest label.
function fittingTicks(ctx, u0, u1, poly, length, vertical, rules) {
    let want = Math.min(10, Math.max(2, Math.floor(length / 70)));
    for (;;) {
        const ticks = axisTicks(u0, u1, poly, want, rules);
        const room = vertical ? LABEL * 1.6 : widest(ctx, ticks.map((t) => t.label)) + 16;
        if (want <= 2 || ticks.length * room <= length) return ticks;
        want--;
    }
}

// Margins round the frame: the y labels and title at the left, the x labels and title below,
// a heading above, and what stands right of the frame.
function frameOf(ctx, o, yLabels, right) {
    const lineHeight = Math.ceil(LABEL * 1.3);
    const headingLines = (o.heading || []).length;
    const left = PAD + Math.ceil(TITLE * 1.3) + GAP + widest(ctx, yLabels) + GAP + TICK;
    const top = PAD + headingLines * Math.ceil(TITLE * 1.4) + Math.ceil(lineHeight / 2) + 2;
    const bottom = o.height - (TICK + GAP + lineHeight + GAP + Math.ceil(TITLE * 1.3) + PAD);
    return {left, top, right: o.width - right, bottom};
}

function drawHeading(ctx, o, theme) {
    ctx.fillStyle = theme.text;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'top';
    (o.heading || []).forEach((line, i) => {
        ctx.font = i === 0 ? `bold ${font(TITLE)}` : font(LABEL);
        ctx.fillText(line, PAD, PAD + i * Math.ceil(TITLE * 1.4));
    });
}

function drawAxes(ctx, f, o, theme, xTicks, yTicks, xpix, ypix, xTitle, yTitle) {
    ctx.strokeStyle = theme.frame;
    ctx.lineWidth = 1;
    ctx.strokeRect(f.left + 0.5, f.top + 0.5, f.right - f.left - 1, f.bottom - f.top - 1);
    ctx.beginPath();
    for (const t of xTicks) {
        const x = Math.round(xpix(t.at)) + 0.5;
        ctx.moveTo(x, f.bottom);
        ctx.lineTo(x, f.bottom + TICK);
    }
    for (const t of yTicks) {
        const y = Math.round(ypix(t.at)) + 0.5;
        ctx.moveTo(f.left - TICK, y);
        ctx.lineTo(f.left, y);
    }
    ctx.stroke();
    const lineHeight = Math.ceil(LABEL * 1.3);
    for (const t of xTicks)
        drawLabel(ctx, t.label, xpix(t.at), f.bottom + TICK + GAP + lineHeight / 2, 'center', theme.text);
    for (const t of yTicks) drawLabel(ctx, t.label, f.left - TICK - GAP, ypix(t.at), 'right', theme.text);
    ctx.fillStyle = theme.text;
    ctx.font = font(TITLE);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'bottom';
    ctx.fillText(fitText(ctx, xTitle, f.right - f.left), (f.left + f.right) / 2, o.height - PAD);
    ctx.save();
    ctx.translate(PAD, (f.top + f.bottom) / 2);
    ctx.rotate(-Math.PI / 2);
    ctx.textBaseline = 'top';
    ctx.fillText(fitText(ctx, yTitle, f.bottom - f.top), 0, 0);
    ctx.restore();
}

// A title shortened with an ellipsis to the room it has (the font already set).
function fitText(ctx, text, room) {
    if (ctx.measureText(text).width <= room) return text;
    let t = text;
    while (t.length > 1 && ctx.measureText(t + '\u2026').width > room) t = t.slice(0, -1);
    return t + '\u2026';
}

function drawNote(ctx, f, text, theme) {
    ctx.fillStyle = theme.note;
    ctx.font = `bold ${font(TITLE + 2)}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(fitText(ctx, text, f.right - f.left - 8), (f.left + f.right) / 2, (f.top + f.bottom) / 2);
}

// The labels that stand out right of the frame: half the last x label's width.
function xOverhang(ctx, u0, u1, poly, rules) {
    return Math.ceil(widest(ctx, axisTicks(u0, u1, poly, 12, rules).map((t) => t.label)) / 2);
}

function describeTicks(ticks) {
    return ticks.map((t) => labelText(t.label));
}

// A histogram.  o: {width, height, dpr, theme, style (the server's /api/style), heading, x0,
// x1 (axis coordinates: channel k covers [k, k + 1)), poly (energy axis when given), xTitle,
// yTitle, log, series: [{base, rebin, counts, colour?, label?, scale?, place?: coordinate ->
// coordinate}], region: {from, to, sides: [[a, b]...], background: (channel) -> count},
// legend, note}.
export function drawHistogram(canvas, o) {
    const theme = o.theme || THEMES.light;
    const ctx = surface(canvas, o.width, o.height, o.dpr || 1, theme);
    const {minimum, maximum, smallest} = seriesExtent(o.series, o.x0, o.x1);
    const rules = o.style.ticks;
    const y = maximum > 0 || minimum < 0 ? countAxis(minimum, maximum, smallest, o.log, rules)
        : {lo: 0, hi: 1, log: false, ticks: [{value: 0, label: plain('0')}]};
    const yTicks = y.ticks.map((t) => ({at: t.value, label: t.label}));
    ctx.font = font(LABEL);
    const f = frameOf(ctx, o, yTicks.map((t) => t.label), PAD + xOverhang(ctx, o.x0, o.x1, o.poly, rules));
    if (f.right - f.left < 20 || f.bottom - f.top < 20) return null;
    const xTicks = fittingTicks(ctx, o.x0, o.x1, o.poly, f.right - f.left, false, rules);
    const xpix = (u) => f.left + (u - o.x0) / (o.x1 - o.x0) * (f.right - f.left);
    const ypix = (v) => {
        const t = y.log
            ? (Math.log10(Math.max(v, y.lo)) - Math.log10(y.lo)) / (Math.log10(y.hi) - Math.log10(y.lo))
            : (v - y.lo) / (y.hi - y.lo);
        return f.bottom - t * (f.bottom - f.top);
    };
    drawHeading(ctx, o, theme);
    drawInFrame(ctx, f, o, theme, y, yTicks, xpix, ypix);
    drawAxes(ctx, f, o, theme, xTicks, yTicks, xpix, ypix, o.xTitle, o.yTitle);
    if (o.legend && o.legend.length) drawLegend(ctx, f, o.legend, theme);
    if (o.note) drawNote(ctx, f, o.note, theme);
    return {frame: f, x0: o.x0, x1: o.x1, y, xTicks: describeTicks(xTicks), yTicks: describeTicks(yTicks)};
}

// The least, the largest and the smallest positive count the series show within [x0, x1).
function seriesExtent(series, x0, x1) {
    let minimum = Infinity, maximum = -Infinity, smallest = Infinity;
    for (const s of series) {
        const k = s.scale || 1;
        for (let i = 0; i < s.counts.length; i++) {
            const u = place(s, s.base + i * s.rebin);
            if (!(u + s.rebin > x0 && u < x1)) continue;
            const v = s.counts[i] * k;
            if (v < minimum) minimum = v;
            if (v > maximum) maximum = v;
            if (v > 0 && v < smallest) smallest = v;
        }
    }
    return {minimum, maximum, smallest};
}

// What a histogram's frame holds, clipped to it: the grid, the region, the series, the fit
// and the peak markers.
function drawInFrame(ctx, f, o, theme, y, yTicks, xpix, ypix) {
    ctx.save();
    ctx.beginPath();
    ctx.rect(f.left, f.top, f.right - f.left, f.bottom - f.top);
    ctx.clip();
    ctx.strokeStyle = theme.grid;
    ctx.beginPath();
    for (const t of yTicks) {
        const py = Math.round(ypix(t.at)) + 0.5;
        ctx.moveTo(f.left, py);
        ctx.lineTo(f.right, py);
    }
    ctx.stroke();
    if (o.region) drawRegion(ctx, o.region, f, xpix, ypix, theme);
    o.series.forEach((s, k) => drawSeries(ctx, s, o, xpix, ypix(y.log ? y.lo : Math.max(0, y.lo)), ypix,
                                          s.colour || theme.series[k % theme.series.length]));
    if (o.fit) drawFit(ctx, o.fit, xpix, ypix, theme);
    if (o.markers) drawMarkers(ctx, o.markers, f, xpix, theme);
    ctx.restore();
}

function place(s, u) {
    return s.place ? s.place(u) : u;
}

// A series as steps, bins of the counts between their edges.  Bins narrower than a pixel are
// drawn as one vertical stroke from their least to their largest count.
function drawSeries(ctx, s, o, xpix, zero, ypix, colour) {
    const k = s.scale || 1;
    ctx.strokeStyle = colour;
    ctx.lineWidth = 1.25;
    ctx.beginPath();
    let started = false, column = null, lo = 0, hi = 0, last = 0;
    const flush = () => {
        if (column === null) return;
        ctx.lineTo(column, lo);
        ctx.lineTo(column, hi);
        ctx.lineTo(column, last);
        column = null;
    };
    for (let i = 0; i < s.counts.length; i++) {
        const ua = place(s, s.base + i * s.rebin), ub = place(s, s.base + (i + 1) * s.rebin);
        if (!(Math.max(ua, ub) > o.x0 && Math.min(ua, ub) < o.x1)) continue;
        const xa = xpix(ua), xb = xpix(ub), py = ypix(s.counts[i] * k);
        if (!started) {
            ctx.moveTo(xa, zero);
            started = true;
        }
        if (Math.abs(xb - xa) < 1) {
            const c = Math.round(xa);
            if (column !== c) {
                flush();
                column = c;
                lo = hi = py;
            }
            lo = Math.min(lo, py);
            hi = Math.max(hi, py);
            last = py;
            continue;
        }
        flush();
        ctx.lineTo(xa, py);
        ctx.lineTo(xb, py);
    }
    flush();
    ctx.stroke();
}

// A fit's model over its channels (fit.curve, per channel, scaled to the shown bins by
// fit.scale): the total, the background dashed, and each peak on the background.  Channel c's
// value sits at its bin's middle, c + 0.5.
function drawFit(ctx, fit, xpix, ypix, theme) {
    const c = fit.curve, k = fit.scale || 1;
    const line = (values, colour, width, dash) => {
        ctx.strokeStyle = colour;
        ctx.lineWidth = width;
        ctx.setLineDash(dash);
        ctx.beginPath();
        values.forEach((v, i) => (i ? ctx.lineTo : ctx.moveTo).call(ctx, xpix(c.channels[i] + 0.5), ypix(v * k)));
        ctx.stroke();
    };
    line(c.background, theme.fit_parts, 1.25, [4, 3]);
    if (c.peaks.length > 1) for (const p of c.peaks) line(p, theme.fit_parts, 1.25, []);
    line(c.total, theme.fit, 2, []);
    ctx.setLineDash([]);
}

// Peaks found: a small triangle above each at the top of the plot.
function drawMarkers(ctx, markers, f, xpix, theme) {
    ctx.fillStyle = theme.fit;
    for (const m of markers) {
        const x = xpix(m.position + 0.5);
        if (x < f.left || x > f.right) continue;
        ctx.beginPath();
        ctx.moveTo(x - 5, f.top + 1);
        ctx.lineTo(x + 5, f.top + 1);
        ctx.lineTo(x, f.top + 9);
        ctx.fill();
    }
}

function drawRegion(ctx, r, f, xpix, ypix, theme) {
    ctx.fillStyle = theme.sides;
    for (const [a, b] of r.sides || []) ctx.fillRect(xpix(a), f.top, xpix(b + 1) - xpix(a), f.bottom - f.top);
    ctx.fillStyle = theme.region;
    ctx.fillRect(xpix(r.from), f.top, xpix(r.to + 1) - xpix(r.from), f.bottom - f.top);
    if (r.background) {
        ctx.strokeStyle = theme.background_line;
        ctx.setLineDash([4, 3]);
        ctx.beginPath();
        // background(c) is at channel c's centre, the middle of its bin [c, c + 1).
        ctx.moveTo(xpix(r.from), ypix(r.background(r.from - 0.5)));
        ctx.lineTo(xpix(r.to + 1), ypix(r.background(r.to + 0.5)));
        ctx.stroke();
        ctx.setLineDash([]);
    }
}

function drawLegend(ctx, f, legend, theme) {
    ctx.font = font(LABEL);
    const line = Math.ceil(LABEL * 1.4), swatch = 16;
    const room = f.right - f.left - 16 - swatch - 3 * GAP;
    const texts = legend.map((l) => fitText(ctx, l.label, room));
    const w = Math.ceil(Math.max(...texts.map((t) => ctx.measureText(t).width))) + swatch + 3 * GAP;
    const h = legend.length * line + GAP;
    const x = f.right - w - 8, y = f.top + 8;
    ctx.fillStyle = theme.background;
    ctx.globalAlpha = 0.85;
    ctx.fillRect(x, y, w, h);
    ctx.globalAlpha = 1;
    ctx.strokeStyle = theme.grid;
    ctx.strokeRect(x + 0.5, y + 0.5, w - 1, h - 1);
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    legend.forEach((l, i) => {
        const cy = y + GAP / 2 + i * line + line / 2;
        ctx.strokeStyle = l.colour;
        ctx.lineWidth = 2;
        ctx.beginPath();
        ctx.moveTo(x + GAP, cy);
        ctx.lineTo(x + GAP + swatch, cy);
        ctx.stroke();
        ctx.lineWidth = 1;
        ctx.fillStyle = theme.text;
        ctx.fillText(texts[i], x + 2 * GAP + swatch, cy);
    });
}

// The colour of a map at t in [0, 1] from the library's ramp, 256 [r, g, b] steps (the
// server's /api/style "colours"), looked up as spectool's pictures look it up.
export function mapColour(colours, t) {
    const k = Math.round(Math.min(1, Math.max(0, t)) * 255);
    return colours[Number.isNaN(k) ? 0 : k];
}

// The logarithmic colour scale of positive counts up to maximum: where a count sits on it,
// and its ticks, powers of ten with 2 and 5 between them when the decades are few.
export function colourScale(smallest, maximum) {
    const lo = Math.log10(Math.min(1, smallest)), hi = Math.log10(maximum);
    const at = (v) => (hi > lo ? (Math.log10(v) - lo) / (hi - lo) : 1);
    const decades = hi - lo, ticks = [];
    const steps = decades <= 3 ? [1, 2, 5] : [1];
    const every = decades > 8 ? Math.ceil(decades / 8) : 1;
    for (let k = Math.floor(lo); k <= Math.ceil(hi); k++) {
        for (const m of steps) {
            if (m === 1 && (k - Math.floor(lo)) % every) continue;
            const v = m * Math.pow(10, k);
            if (v < Math.pow(10, lo) * (1 - 1e-9) || v > maximum * (1 + 1e-9)) continue;
            ticks.push({value: v, label: m === 1 ? (k >= 0 && k < 4 ? plain(String(v)) : power(k))
                                                 : plain(k >= 0 && k < 4 ? String(v) : `${m}e${k}`)});
        }
    }
    return {at, ticks};
}

function formatCount(v) {
    return Number.isInteger(v) ? String(v) : String(+v.toPrecision(6));
}

// A colour map.  o: {width, height, dpr, theme, style, heading, data: {base: [b1, b2], rebin:
// [k1, k2], rows}, poly1, poly2 (energy axes when given), xTitle, yTitle, note}.  Rows run along
// dimension 1 (x), each holding the blocks along dimension 2 (y, upwards).
export function drawMap(canvas, o) {
    const theme = o.theme || THEMES.light, d = o.data;
    const ctx = surface(canvas, o.width, o.height, o.dpr || 1, theme);
    const n1 = d.rows.length, n2 = n1 ? d.rows[0].length : 0;
    const {maximum, smallest} = cellExtent(d.rows);
    const x0 = d.base[0], x1 = x0 + n1 * d.rebin[0], y0 = d.base[1], y1 = y0 + n2 * d.rebin[1];
    const scale = maximum > 0 ? colourScale(smallest, maximum) : null;
    const barTicks = scale ? scale.ticks.map((t) => ({at: t.value, label: t.label})) : [];
    const maxLabel = plain(formatCount(maximum));
    ctx.font = font(LABEL);
    const barLabels = Math.max(widest(ctx, barTicks.map((t) => t.label)), labelWidth(ctx, maxLabel));
    const rightSpace = 3 * GAP + BAR + TICK + GAP + barLabels + PAD;
    const rules = o.style.ticks, colours = o.style.colours;
    const yProbe = axisTicks(y0, y1, o.poly2, 12, rules).map((t) => t.label);
    const f = frameOf(ctx, o, yProbe, Math.max(rightSpace, PAD + xOverhang(ctx, x0, x1, o.poly1, rules)));
    if (f.right - f.left < 20 || f.bottom - f.top < 20) return null;
    const xTicks = fittingTicks(ctx, x0, x1, o.poly1, f.right - f.left, false, rules);
    const yTicks = fittingTicks(ctx, y0, y1, o.poly2, f.bottom - f.top, true, rules);
    const xpix = (u) => f.left + (u - x0) / (x1 - x0) * (f.right - f.left);
    const ypix = (u) => f.bottom - (u - y0) / (y1 - y0) * (f.bottom - f.top);
    drawHeading(ctx, o, theme);
    if (n1 && n2) paintCells(ctx, f, d.rows, scale, colours, hexRgb(theme.empty));
    drawAxes(ctx, f, o, theme, xTicks, yTicks, xpix, ypix, o.xTitle, o.yTitle);
    if (scale) drawColourBar(ctx, f, theme, colours, scale, [{at: null, label: maxLabel}].concat(barTicks));
    if (o.note) drawNote(ctx, f, o.note, theme);
    return {frame: f, x0, x1, y0, y1, maximum, xTicks: describeTicks(xTicks), yTicks: describeTicks(yTicks),
            barTicks: [formatCount(maximum)].concat(describeTicks(barTicks))};
}

// The largest and the smallest positive count of a map's cells.
function cellExtent(rows) {
    let maximum = 0, smallest = Infinity;
    for (const row of rows) {
        for (const v of row) {
            if (v > maximum) maximum = v;
            if (v > 0 && v < smallest) smallest = v;
        }
    }
    return {maximum, smallest};
}

// The cells in the frame, a pixel each scaled up without smoothing: rows run along dimension
// 1 (right), each holding the cells of dimension 2 (up); a cell without counts is empty.
function paintCells(ctx, f, rows, scale, colours, empty) {
    const n1 = rows.length, n2 = rows[0].length;
    const img = new ImageData(n1, n2), px = img.data;
    for (let i = 0; i < n1; i++) {
        const row = rows[i];
        for (let j = 0; j < n2; j++) {
            const v = row[j], p = ((n2 - 1 - j) * n1 + i) * 4;
            const c = v > 0 ? mapColour(colours, scale.at(v)) : empty;
            px[p] = c[0];
            px[p + 1] = c[1];
            px[p + 2] = c[2];
            px[p + 3] = 255;
        }
    }
    const off = document.createElement('canvas');
    off.width = n1;
    off.height = n2;
    off.getContext('2d').putImageData(img, 0, 0);
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(off, f.left, f.top, f.right - f.left, f.bottom - f.top);
}

// The colour bar right of the frame: the ramp and its ticks, the first (at null) at its top;
// a label that would overlap one already placed is left out.
function drawColourBar(ctx, f, theme, colours, scale, ticks) {
    const bx = f.right + 3 * GAP, bh = f.bottom - f.top;
    for (let y = 0; y < bh; y++) {
        const c = mapColour(colours, 1 - y / bh);
        ctx.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
        ctx.fillRect(bx, f.top + y, BAR, 1);
    }
    ctx.strokeStyle = theme.frame;
    ctx.strokeRect(bx + 0.5, f.top + 0.5, BAR - 1, bh - 1);
    const lineHeight = LABEL * 1.3, shown = [];
    for (const t of ticks) {
        const y = t.at === null ? f.top : f.bottom - scale.at(t.at) * bh;
        if (shown.some((s) => Math.abs(s - y) < lineHeight)) continue;
        shown.push(y);
        ctx.beginPath();
        ctx.moveTo(bx + BAR, Math.round(y) + 0.5);
        ctx.lineTo(bx + BAR + TICK, Math.round(y) + 0.5);
        ctx.stroke();
        drawLabel(ctx, t.label, bx + BAR + TICK + GAP, y, 'left', theme.text);
    }
}

function hexRgb(hex) {
    const n = parseInt(hex.slice(1), 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}
