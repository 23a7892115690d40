// Peaks and fits from the server's analysis: the requests, the results table and its text for
// the clipboard, and the residuals under the plot.

import {ApiError, getJSON, quoted} from './api.js';

export function findPeaks(name) {
    return getJSON(`/api/spectra/${quoted(name)}/peaks`, 20000);
}

// A fit of channels [from, to]: peaks 0 (those found there) or a number; tail and step flags.
export function fitRegion(name, from, to, peaks, tail, step) {
    const q = `from=${from}&to=${to}&peaks=${peaks}&tail=${tail ? 1 : 0}&step=${step ? 1 : 0}`;
    return getJSON(`/api/spectra/${quoted(name)}/fit?${q}`, 20000);
}

const pm = (q, digits) => `${q.value.toFixed(digits)} \u00b1 ${q.sigma.toPrecision(2)}`;

// The rows of the results table: one per peak, each cell a text.
export function fitRows(fit) {
    return fit.peaks.map((p, k) => [String(k + 1), pm(p.centroid, 3), pm(p.fwhm, 3), pm(p.area, 1),
                                     p.energy ? pm(p.energy, 3) : '', p.fwhmEnergy ? pm(p.fwhmEnergy, 3) : '']);
}

export const FIT_COLUMNS = ['peak', 'centroid', 'FWHM', 'area', 'energy (keV)', 'FWHM (keV)'];

// Tab-separated, with a heading line: pastes into a spreadsheet as columns.
export function fitText(fit) {
    const head = `# channels ${fit.from}-${fit.to}, ${fit.method}, chi2/ndf ${fit.chi2ndf.toFixed(3)}` +
        (fit.converged ? '' : `, ${fit.status}`);
    return [head, FIT_COLUMNS.join('\t'), ...fitRows(fit).map((r) => r.join('\t'))].join('\n') + '\n';
}

// Residuals (counts - model) / sqrt(model) per channel as bars about zero, on the plot's x
// scale: layout is the plot's (frame, x0, x1) and width its CSS width.
export function drawResiduals(canvas, fit, layout, width, theme) {
    const dpr = window.devicePixelRatio || 1, height = 70;
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
    const ctx = canvas.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.fillStyle = theme.background;
    ctx.fillRect(0, 0, width, height);
    if (!fit || !fit.curve || !layout) return;
    const f = layout.frame;
    const xpix = (u) => f.left + (u - layout.x0) / (layout.x1 - layout.x0) * (f.right - f.left);
    const r = fit.curve.residuals, limit = Math.max(3, ...r.map(Math.abs));
    const mid = height / 2, scale = (height / 2 - 4) / limit;
    ctx.strokeStyle = theme.grid;
    ctx.beginPath();
    for (const v of [-2, 0, 2]) {
        ctx.moveTo(f.left, mid - v * scale);
        ctx.lineTo(f.right, mid - v * scale);
    }
    ctx.stroke();
    ctx.fillStyle = theme.series[1];
    fit.curve.channels.forEach((c, i) => {
        const xa = xpix(c), xb = xpix(c + 1);
        if (xb < f.left || xa > f.right) return;
        const y = mid - r[i] * scale;
        ctx.fillRect(xa, Math.min(mid, y), Math.max(1, xb - xa - 1), Math.abs(y - mid));
    });
    ctx.fillStyle = theme.text;
    ctx.font = '11px system-ui, "DejaVu Sans", sans-serif';
    ctx.fillText('residuals / \u03c3', 4, 12);
}

// Calibrates the spectrum on the server from the lines of a source and/or energies "E1,E2,..."
// (keV) among its peaks; undo puts the replaced calibration back.  Needs the server's token.
export async function calibrate(name, token, source, lines, undo) {
    const q = undo ? 'undo=1' : [source && `source=${encodeURIComponent(source)}`,
                                 lines && `lines=${encodeURIComponent(lines)}`].filter(Boolean).join('&');
    const response = await fetch(`/api/spectra/${quoted(name)}/calibration?${q}`, {
        method: 'POST', cache: 'no-store', headers: token ? {Authorization: `Bearer ${token}`} : {}});
    let body = null;
    try {
        body = await response.json();
    } catch (e) {
        body = null;
    }
    if (!response.ok) {
        throw new ApiError(`${(body && (body.reason || body.message)) || response.statusText} ` +
                           `(${(body && body.code) || response.status})`, response.status);
    }
    return body;
}
