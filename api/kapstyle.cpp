// kapstyle.cpp -- the axis and colour rules of every picture of a spectrum: spectool's, the
// server's page and the Tk viewer's take their ticks and colours from here, so a channel or
// a count is labelled and coloured alike wherever it is shown.
#include "api/kapaccess.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kMaxWant = 200;

// The value as a double in memory holds it: x87 keeps intermediates in wider registers, where
// a step too small for a double still moves them.
double asStored(double x) {
    volatile double stored = x;
    return stored;
}

// Ticks at 1, 2 or 5 times a power of ten inside [lo, hi], about `want` of them.  Ends that
// are no finite numbers, or a span too small against their magnitude for a double to step
// through, give the ends alone: a calibration may map channels to anything.
int niceTicks(double lo, double hi, int want, double* ticks, double& step) {
    want = std::clamp(want, 1, kMaxWant);
    const double span = hi - lo;
    step = 1;
    if (!std::isfinite(lo) || !std::isfinite(hi)) return 0;
    if (!(span > 0)) {
        ticks[0] = lo;
        return 1;
    }
    const double raw = span / want;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * p;
        if (step >= raw) break;
    }
    const auto ends = [&] {
        step = span;
        ticks[0] = lo;
        ticks[1] = hi;
        return 2;
    };
    if (!std::isfinite(step) || !(step > 0)) return ends();
    // Each tick is counted from the first, so no rounding accumulates, and the count is bounded
    // whatever the doubles do.
    const double first = std::ceil(lo / step - 1e-9) * step;
    const int most = std::min(want * 4 + 4, KAP_TICKS_MAX);
    int n = 0;
    for (int k = 0; k < most; ++k) {
        const double t = asStored(first + k * step);
        if (!(t <= hi + step * 1e-9)) break;
        if (n > 0 && !(t > ticks[n - 1])) return ends(); // the step no longer moves t
        ticks[n++] = std::abs(t) < step * 1e-9 ? 0.0 : t;
    }
    return n;
}

} // namespace

extern "C" {

VORN_EXPORT int KAPaxisTicks(double lo, double hi, int want, const double* coefficients, int count,
                             double* positions, double* values, double* step) {
    double s = 1;
    int n = 0;
    if (coefficients == nullptr || count < 1) {
        n = niceTicks(lo, hi, want, values, s);
        std::copy(values, values + n, positions);
    } else {
        // Channel k covers [k, k + 1) on the axis and its energy is poly(k), at its centre.
        const auto energyAt = [&](double u) {
            return KAPcalibrationEnergy(coefficients, count, u - 0.5);
        };
        const double e0 = energyAt(lo), e1 = energyAt(hi);
        double energies[KAP_TICKS_MAX];
        const int m = niceTicks(std::min(e0, e1), std::max(e0, e1), want, energies, s);
        for (int i = 0; i < m; ++i) {
            const double e = energies[i];
            double a = lo, b = hi;
            for (int k = 0; k < 60; ++k) {
                const double mid = 0.5 * (a + b);
                if ((e0 < e1) == (energyAt(mid) < e))
                    a = mid;
                else
                    b = mid;
            }
            const double at = 0.5 * (a + b);
            // An energy the bisection cannot reach (a calibration not monotonic over the
            // axis) gets no tick rather than a wrong place.
            if (std::abs(energyAt(at) - e) <= std::abs(e1 - e0) * 1e-6 + 1e-9) {
                positions[n] = at;
                values[n++] = e;
            }
        }
    }
    if (step != nullptr) *step = s;
    return n;
}

VORN_EXPORT int KAPcountTicks(double minimum, double maximum, double smallestPositive, int log,
                              double* values, double* lo, double* hi, double* step) {
    int n = 0;
    if (log) {
        // The bottom is half the smallest positive count's decade, at most 1: single counts
        // stand clear of the frame, and floats below 1 are drawn too.
        const auto decade = [](double v, double (*round)(double)) {
            return std::isfinite(v) && v > 0 ? int(std::clamp(round(std::log10(v)), -400.0, 400.0))
                                             : 0;
        };
        const int bottom = std::min(0, decade(smallestPositive, std::floor));
        const int top = std::max(bottom + 1, decade(std::max(1.0, maximum) * 1.6, std::ceil));
        *lo = 0.5 * std::pow(10.0, bottom);
        *hi = std::pow(10.0, top);
        const int every = top - bottom > 8 ? (top - bottom + 7) / 8 : 1;
        for (int k = bottom; k <= top && n < KAP_TICKS_MAX; k += every)
            values[n++] = std::pow(10.0, k);
        if (step != nullptr) *step = 0;
        return n;
    }
    // Headroom above the largest count, and a last tick at the top of the axis.
    const double bottom = std::min(0.0, minimum);
    const double raw = maximum + 0.08 * (maximum - bottom);
    double s;
    n = niceTicks(bottom, raw, 5, values, s);
    *hi = std::ceil(raw / s - 1e-9) * s;
    if (n > 0 && values[n - 1] < *hi - s * 1e-9 && n < KAP_TICKS_MAX) values[n++] = *hi;
    *lo = n > 0 ? std::min(bottom, values[0]) : bottom;
    if (step != nullptr) *step = s;
    return n;
}

VORN_EXPORT int KAPformatTick(double value, double step, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return -1;
    int n;
    // Beyond what fixed notation shows in a label, the shortest form that tells ticks apart.
    if (std::abs(value) >= 1e15 || step < 1e-12)
        n = std::snprintf(buffer, size, "%.9g", value);
    else
        n = std::snprintf(buffer, size, "%.*f",
                          step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9)), value);
    return n >= 0 && size_t(n) < size ? n : -1;
}

VORN_EXPORT void KAPmapColour(double t, double rgb[3]) {
    // Dark to light, brighter at every step, so that a map reads in grey too.
    static const double stops[KAP_COLOUR_STOPS][3] = {{0.267, 0.005, 0.329},
                                                      {0.229, 0.322, 0.546},
                                                      {0.128, 0.567, 0.551},
                                                      {0.369, 0.789, 0.383},
                                                      {0.993, 0.906, 0.144}};
    t = (std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0)) * (KAP_COLOUR_STOPS - 1);
    const int i = std::min(KAP_COLOUR_STOPS - 2, int(t));
    const double f = t - i;
    for (int c = 0; c < 3; ++c)
        rgb[c] = stops[i][c] + f * (stops[i + 1][c] - stops[i][c]);
}

} // extern "C"
