// Calibrations as the server parses them: the coefficients c0 c1 ... of a dimension, from the
// description's "calibrations".  The page never reads the calibration text itself, so that
// the page, the pictures and the tables share one grammar.
//
// The energy of channel k is poly(k): a channel's number stands for its centre.  On the page a
// channel k covers the axis coordinates [k, k + 1), so the energy at coordinate u is
// poly(u - 0.5).

// The polynomial at a channel, by Horner's rule from the highest coefficient, as the library.
export function polynomial(coefficients, channel) {
    let e = 0;
    for (let k = coefficients.length - 1; k >= 0; k--) e = e * channel + coefficients[k];
    return e;
}

// The calibration of one dimension of a spectrum's description, or null.
export function polyOf(desc, dimension) {
    const c = desc && desc.calibrations && desc.calibrations[String(dimension)];
    return Array.isArray(c) && c.length ? c : null;
}

// The energy at an axis coordinate (channel k covers [k, k + 1)).
export function energyAt(poly, u) {
    return polynomial(poly, u - 0.5);
}

// The axis coordinate in [u0, u1] whose energy is e, by bisection (a calibration is monotonic
// over any range worth drawing), or null when e lies outside.
export function coordinateOf(poly, e, u0, u1) {
    const e0 = energyAt(poly, u0), e1 = energyAt(poly, u1);
    if (!(Math.min(e0, e1) <= e && e <= Math.max(e0, e1))) return null;
    let a = u0, b = u1;
    for (let i = 0; i < 60; i++) {
        const m = 0.5 * (a + b);
        if ((e0 < e1) === (energyAt(poly, m) < e)) a = m;
        else b = m;
    }
    return 0.5 * (a + b);
}
