// Calibration texts "poly a0 a1 a2 ...": the grammar and the evaluation of spectool, so that
// the page, the pictures and the tables give a channel the same energy.
//
// The energy of channel k is poly(k): a channel's number stands for its centre.  On the page a
// channel k covers the axis coordinates [k, k + 1), so the energy at coordinate u is
// poly(u - 0.5).

// The coefficients of a calibration text, or null when it is absent or of another form: the
// word "poly" in lower case, then numbers, separated by white space.
export function parsePoly(text) {
    const words = String(text || '').trim().split(/\s+/);
    if (words[0] !== 'poly' || words.length < 2) return null;
    const coefficients = words.slice(1).map(numberOf);
    return coefficients.every(Number.isFinite) ? coefficients : null;
}

// A number as C's strtod reads a whole word (decimal or exponent form; no hex, no commas).
function numberOf(word) {
    return /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(word) ? Number(word) : NaN;
}

// The polynomial at a channel, by Horner's rule from the highest coefficient, as spectool.
export function polynomial(coefficients, channel) {
    let e = 0;
    for (let k = coefficients.length - 1; k >= 0; k--) e = e * channel + coefficients[k];
    return e;
}

// The calibration of one dimension of a spectrum's description, or null.
export function polyOf(desc, dimension) {
    const texts = desc && desc.texts && desc.texts.calibration;
    return texts ? parsePoly(texts[String(dimension)]) : null;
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
