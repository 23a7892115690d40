// The figures of a region of a 1-D spectrum, with their uncertainties: a straight background
// through the mean counts of two side regions, the net area above it, the centroid of the net
// counts and their full width at half maximum.  Counts are taken as Poisson counts.

import {polynomial} from './calibration.js';

// bins: {base, rebin, counts}; region [from, to] and side width in channels.  The sides are
// [from - sides, from - 1] and [to + 1, to + sides], cut at the ends of the data; with one
// side only, the background is its mean; with none, it is zero.  Null when the region lies
// outside the data.
export function regionFigures(bins, from, to, sides, poly) {
    const r = bins.rebin, n = bins.counts.length;
    const index = (c) => Math.floor((c - bins.base) / r);
    const centre = (i) => bins.base + i * r + (r - 1) / 2;
    const i0 = Math.max(0, index(from)), i1 = Math.min(n - 1, index(to));
    if (i1 < i0) return null;
    const w = Math.max(0, Math.ceil(sides / r));
    const side = (a, b) => {
        a = Math.max(0, a);
        b = Math.min(n - 1, b);
        if (b < a) return null;
        let sum = 0, at = 0;
        for (let i = a; i <= b; i++) {
            sum += bins.counts[i];
            at += centre(i);
        }
        const k = b - a + 1;
        return {mean: sum / k, sigma: Math.sqrt(Math.max(0, sum)) / k, at: at / k,
                from: centre(a) - (r - 1) / 2, to: centre(b) + (r - 1) / 2};
    };
    const left = w ? side(i0 - w, i0 - 1) : null, right = w ? side(i1 + 1, i1 + w) : null;
    // The background at a channel is a L + b R: its sum over the region and its variance follow.
    const weights = (c) => {
        if (left && right) {
            const t = (c - left.at) / (right.at - left.at);
            return [1 - t, t];
        }
        return left ? [1, 0] : right ? [0, 1] : [0, 0];
    };
    const L = left ? left.mean : 0, R = right ? right.mean : 0;
    const background = (c) => {
        const [a, b] = weights(c);
        return a * L + b * R; // a bin's count: the sides' means are per bin
    };
    let gross = 0, alpha = 0, beta = 0;
    const net = [];
    for (let i = i0; i <= i1; i++) {
        const [a, b] = weights(centre(i));
        alpha += a;
        beta += b;
        gross += bins.counts[i];
        net.push(bins.counts[i] - background(centre(i)));
    }
    const sL = left ? left.sigma : 0, sR = right ? right.sigma : 0;
    const bg = alpha * L + beta * R;
    const bgSigma = Math.sqrt(alpha * alpha * sL * sL + beta * beta * sR * sR);
    const netArea = gross - bg;
    const netSigma = Math.sqrt(Math.max(0, gross) + bgSigma * bgSigma);
    let centroid = null, centroidSigma = null;
    if (netArea > 0) {
        let moment = 0;
        net.forEach((v, k) => (moment += v * centre(i0 + k)));
        centroid = moment / netArea;
        let variance = 0;
        net.forEach((v, k) => {
            variance += Math.pow(centre(i0 + k) - centroid, 2) * Math.max(0, bins.counts[i0 + k]);
        });
        centroidSigma = Math.sqrt(variance) / netArea;
    }
    const half = halfWidth(net, (k) => centre(i0 + k), r);
    let fwhm = null;
    if (half && netArea > 0) {
        // A Gaussian's width is known to 1 / sqrt(2 N) of itself from N counts.
        const width = half.right - half.left;
        fwhm = {channels: width, sigma: width / Math.sqrt(2 * netArea)};
        if (poly) {
            const e = (c) => polynomial(poly, c);
            const keV = Math.abs(e(half.right) - e(half.left));
            fwhm.keV = keV;
            fwhm.keVSigma = keV / Math.sqrt(2 * netArea);
        }
    }
    const result = {from, to, left, right, gross: {value: gross, sigma: Math.sqrt(Math.max(0, gross))},
                    background: {value: bg, sigma: bgSigma}, net: {value: netArea, sigma: netSigma},
                    centroid: centroid === null ? null : {value: centroid, sigma: centroidSigma}, fwhm,
                    backgroundAt: background};
    if (poly && result.centroid) {
        const slope = Math.abs(polynomial(poly, centroid + 0.5) - polynomial(poly, centroid - 0.5));
        result.centroid.keV = polynomial(poly, centroid);
        result.centroid.keVSigma = centroidSigma * slope;
    }
    return result;
}

// Where the net counts cross half their maximum on each side of it, interpolated linearly
// between bin centres; null when either side does not come down to half within the region.
function halfWidth(net, centreOf, r) {
    let peak = -Infinity, at = 0;
    net.forEach((v, k) => {
        if (v > peak) {
            peak = v;
            at = k;
        }
    });
    if (!(peak > 0)) return null;
    const half = peak / 2;
    let l = at, rr = at;
    while (l > 0 && net[l - 1] > half) l--;
    while (rr < net.length - 1 && net[rr + 1] > half) rr++;
    if (l === 0 || rr === net.length - 1) return null;
    const left = centreOf(l - 1) + (half - net[l - 1]) / (net[l] - net[l - 1]) * r;
    const right = centreOf(rr) + (net[rr] - half) / (net[rr] - net[rr + 1]) * r;
    return {left, right};
}
