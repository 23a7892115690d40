/*
 * search.cpp -- SNIP background and the peak search by smoothed second differences.
 */
#include "analysis/analysisint.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace vornanalysis {

int checkCounts(const double* counts, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (!(counts[i] >= 0) || !std::isfinite(counts[i])) return KAP_ANALYSIS_BAD_COUNTS;
    return 0;
}

/* The kernel is the second difference of a Gaussian of the peaks' own width, negated so that
 * a peak gives a positive response; its taps sum to zero, and being symmetric it also cancels
 * a linear background. */
void secondDifference(const double* counts, int32_t n, double fwhm, SecondDifference& out) {
    const double s = fwhm / kFwhmPerSigma;
    const int32_t half = int32_t(std::ceil(3 * s)) + 1;
    out.half = half;
    out.kernel.assign(size_t(2 * half + 1), 0.0);
    auto g = [s](double j) { return std::exp(-j * j / (2 * s * s)); };
    double sum = 0;
    for (int32_t j = -half; j <= half; ++j) {
        const double c = -(g(j + 1) - 2 * g(j) + g(j - 1));
        out.kernel[size_t(j + half)] = c;
        sum += c;
    }
    for (double& c : out.kernel)
        c -= sum / double(out.kernel.size());
    out.value.assign(size_t(n), 0.0);
    out.sigma.assign(size_t(n), 0.0);
    const double* k = out.kernel.data();
    const int32_t width = 2 * half + 1;
    for (int32_t i = half; i + half < n; ++i) {
        const double* y = counts + (i - half);
        double v = 0, var = 0;
        for (int32_t j = 0; j < width; ++j) {
            v += k[j] * y[j];
            var += k[j] * k[j] * std::max(y[j], 1.0);
        }
        out.value[size_t(i)] = v;
        out.sigma[size_t(i)] = std::sqrt(var);
    }
}

namespace {

/* Upper-tail quantile of the standard normal distribution: the z with P(Z > z) = p. */
double normalQuantile(double p) {
    double lo = -40, hi = 40;
    for (int it = 0; it < 200; ++it) {
        const double mid = (lo + hi) / 2;
        if (0.5 * std::erfc(mid / std::sqrt(2.0)) > p)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

/* A maximum of the second difference that sits beside one deep negative lobe and not between
 * two is the lower corner of an edge: a peak's lobes are alike (each about 0.45 of its
 * maximum), an edge's are nearly 0 and about 0.85 of it.  A neighbouring peak raises one lobe
 * but deepens neither. */
bool isEdge(const double* counts, const SecondDifference& d, int32_t p, double fwhm, int32_t n) {
    const int32_t lag = std::max<int32_t>(1, int32_t(std::lround(2.45 * fwhm / kFwhmPerSigma)));
    if (p - lag < d.half || p + lag + d.half >= n) return false;
    const double peak = d.value[size_t(p)];
    const double left = d.value[size_t(p - lag)], right = d.value[size_t(p + lag)];
    const double deep = std::min(left, right), shallow = std::max(left, right);
    if (!(deep < -0.65 * peak && shallow > -0.2 * peak)) return false;
    /* The lobes must differ beyond their noise. */
    double var = 0;
    for (int32_t m = p - lag - d.half; m <= p + lag + d.half; ++m) {
        const int32_t a = m - (p - lag) + d.half, b = m - (p + lag) + d.half;
        const double ka = a >= 0 && a <= 2 * d.half ? d.kernel[size_t(a)] : 0;
        const double kb = b >= 0 && b <= 2 * d.half ? d.kernel[size_t(b)] : 0;
        var += (ka - kb) * (ka - kb) * std::max(counts[m], 1.0);
    }
    return shallow - deep > 3 * std::sqrt(var);
}

struct Found {
    int32_t channel;
    double significance;
};

/* Local maxima of the second difference above the threshold, edges left out. */
std::vector<Found> maxima(const double* counts, int32_t n, double fwhm, double threshold,
                          SecondDifference& d) {
    secondDifference(counts, n, fwhm, d);
    std::vector<Found> found;
    for (int32_t i = d.half + 1; i + d.half + 1 < n; ++i) {
        const double v = d.value[size_t(i)];
        if (!(v > d.value[size_t(i - 1)] && v >= d.value[size_t(i + 1)])) continue;
        if (d.sigma[size_t(i)] <= 0) continue;
        const double z = v / d.sigma[size_t(i)];
        if (z < threshold || isEdge(counts, d, i, fwhm, n)) continue;
        found.push_back({i, z});
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.significance > b.significance; });
    return found;
}

/* Half-height points of the net counts about channel p, interpolated; `guess` when either
 * lies too far for the counts to be a peak of about that width. */
double halfHeightWidth(const std::vector<double>& net, int32_t p, double height, double guess) {
    const int32_t n = int32_t(net.size()), reach = int32_t(std::ceil(3 * guess)) + 2;
    auto smooth = [&](int32_t i) {
        const double a = net[size_t(std::max(i - 1, 0))], b = net[size_t(i)],
                     c = net[size_t(std::min(i + 1, n - 1))];
        return (a + 2 * b + c) / 4;
    };
    double sides[2];
    for (int side = 0; side < 2; ++side) {
        const int32_t step = side == 0 ? -1 : 1;
        double prev = height;
        bool crossed = false;
        for (int32_t k = 1; k <= reach; ++k) {
            const int32_t j = p + step * k;
            if (j < 0 || j >= n) break;
            const double v = smooth(j);
            if (v < height / 2) {
                const double frac = (prev - height / 2) / std::max(prev - v, 1e-300);
                sides[side] = double(k - 1) + std::clamp(frac, 0.0, 1.0);
                crossed = true;
                break;
            }
            prev = v;
        }
        if (!crossed) return guess;
    }
    const double w = sides[0] + sides[1];
    return w > 0.5 ? w : guess;
}

} // namespace
} // namespace vornanalysis

using namespace vornanalysis;

extern "C" {

int KAPsnipBackground(const double* counts, int32_t n, double fwhm, int32_t step,
                      double* background) {
    if (n <= 0 || !counts || !background) return KAP_ANALYSIS_EMPTY;
    if (!(fwhm > 0) || !std::isfinite(fwhm) || fwhm > 1e6) return KAP_ANALYSIS_BAD_ARGUMENT;
    if (const int rc = checkCounts(counts, n)) return rc;
    try {
        std::vector<double> v(static_cast<size_t>(n)), w(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            v[size_t(i)] = std::log(std::log(std::sqrt(counts[i] + 1) + 1) + 1);
        const int32_t window = std::min<int32_t>(int32_t(std::ceil(1.5 * fwhm)), n / 2);
        for (int32_t p = 1; p <= window; ++p) {
            w = v;
            for (int32_t i = p; i + p < n; ++i)
                w[size_t(i)] = std::min(v[size_t(i)], (v[size_t(i - p)] + v[size_t(i + p)]) / 2);
            v.swap(w);
        }
        for (int32_t i = 0; i < n; ++i) {
            const double a = std::exp(std::exp(v[size_t(i)]) - 1) - 1;
            background[i] = std::max(0.0, a * a - 1);
        }
        if (step) {
            /* Runs of channels well above the background, widened by half a FWHM. */
            const int32_t pad = int32_t(std::ceil(fwhm / 2));
            int32_t i = 0;
            while (i < n) {
                const double b = background[i];
                if (counts[i] - b <= 2 * std::sqrt(std::max(b, 1.0))) {
                    ++i;
                    continue;
                }
                int32_t j = i;
                while (j + 1 < n && counts[j + 1] - background[j + 1] >
                                        2 * std::sqrt(std::max(background[j + 1], 1.0)))
                    ++j;
                const int32_t a = std::max(0, i - pad), z = std::min(n - 1, j + pad);
                const double left = background[a], right = background[z];
                double total = 0;
                for (int32_t k = a; k <= z; ++k) {
                    const double line = left + (right - left) * (k - a) / std::max(1, z - a);
                    total += std::max(0.0, counts[k] - line);
                }
                if (total > 0) {
                    double passed = 0;
                    for (int32_t k = a; k <= z; ++k) {
                        const double line = left + (right - left) * (k - a) / std::max(1, z - a);
                        const double net = std::max(0.0, counts[k] - line);
                        passed +=
                            net / 2; /* half of a channel's own counts lie before its middle */
                        background[k] = left + (right - left) * passed / total;
                        passed += net / 2;
                    }
                }
                i = z + 1;
            }
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return KAP_ANALYSIS_NO_MEMORY;
    }
}

/* Noise alone makes the second difference a smooth Gaussian process.  Rice's formula gives
 * its rate of upcrossings of a level u: sqrt(l2/l0) / 2pi exp(-u^2/2) per channel, where the
 * spectrum of the process, w^4 exp(-w^2 s^2) for the kernel of sigma s, gives
 * sqrt(l2/l0) = sqrt(5/2) / s, so 0.5925 / FWHM.  The threshold makes the expected number of
 * upcrossings over the spectrum alpha, and is never below the one-trial quantile. */
double KAPsearchThreshold(int32_t n, double fwhm, double alpha) {
    if (!(alpha > 0 && alpha < 1)) alpha = 0.05;
    if (!(fwhm > 0)) fwhm = 1;
    const double rate = std::sqrt(2.5) * kFwhmPerSigma / (2 * M_PI) / fwhm;
    const double crossings = std::max(1.0, double(n)) * rate / alpha;
    const double single = normalQuantile(alpha);
    return crossings > 1 ? std::max(single, std::sqrt(2 * std::log(crossings))) : single;
}

int KAPfindPeaks(const double* counts, int32_t n, int32_t origin, double fwhm, double threshold,
                 const double* calibration, int32_t ncalibration, KAPcandidate* out, int32_t max,
                 int32_t* found, double* usedFwhm) {
    if (found) *found = 0;
    if (n <= 0 || !counts) return KAP_ANALYSIS_EMPTY;
    if (max < 0 || (max > 0 && !out) || ncalibration < 0 || (ncalibration > 0 && !calibration))
        return KAP_ANALYSIS_BAD_ARGUMENT;
    if (!std::isfinite(fwhm) || fwhm > n || !std::isfinite(threshold))
        return KAP_ANALYSIS_BAD_ARGUMENT;
    if (const int rc = checkCounts(counts, n)) return rc;
    try {
        SecondDifference d;
        if (fwhm <= 0) {
            /* The second difference is a matched filter: the strongest peak is most
             * significant at about its own width.  Its half-height width refines that. */
            double best = 0, bestWidth = 4;
            int32_t bestChannel = -1;
            for (double w : {2.0, 3.0, 4.0, 6.0, 8.0, 12.0, 16.0, 24.0, 32.0, 48.0}) {
                if (6 * w > n) break;
                const auto m = maxima(counts, n, w, KAPsearchThreshold(n, w, 0), d);
                if (!m.empty() && m.front().significance > best) {
                    best = m.front().significance;
                    bestWidth = w;
                    bestChannel = m.front().channel;
                }
            }
            fwhm = bestWidth;
            if (bestChannel >= 0) {
                std::vector<double> bg(static_cast<size_t>(n)), net(static_cast<size_t>(n));
                if (const int rc = KAPsnipBackground(counts, n, bestWidth, 0, bg.data())) return rc;
                for (int32_t i = 0; i < n; ++i)
                    net[size_t(i)] = counts[i] - bg[size_t(i)];
                const double h = net[size_t(bestChannel)];
                if (h > 0) fwhm = std::max(1.0, halfHeightWidth(net, bestChannel, h, bestWidth));
            }
        }
        if (fwhm < 1) fwhm = 1;
        if (threshold <= 0) threshold = KAPsearchThreshold(n, fwhm, 0);
        const auto m = maxima(counts, n, fwhm, threshold, d);
        std::vector<double> bg(static_cast<size_t>(n)), net(static_cast<size_t>(n));
        if (const int rc = KAPsnipBackground(counts, n, fwhm, 0, bg.data())) return rc;
        for (int32_t i = 0; i < n; ++i)
            net[size_t(i)] = counts[i] - bg[size_t(i)];
        const int32_t keep = std::min<int32_t>(max, int32_t(m.size()));
        const int32_t reach = std::max<int32_t>(1, int32_t(std::lround(fwhm / 2)));
        for (int32_t k = 0; k < keep; ++k) {
            const int32_t p = m[size_t(k)].channel;
            KAPcandidate& c = out[k];
            c = KAPcandidate{};
            c.channel = p + origin;
            c.height = std::max(0.0, net[size_t(p)]);
            double sum = 0, moment = 0;
            for (int32_t i = std::max(0, p - reach); i <= std::min(n - 1, p + reach); ++i) {
                const double v = std::max(0.0, net[size_t(i)]);
                sum += v;
                moment += v * (i - p);
            }
            c.position = origin + p + (sum > 0 ? moment / sum : 0.0);
            c.fwhm = c.height > 0 ? halfHeightWidth(net, p, c.height, fwhm) : fwhm;
            c.significance = m[size_t(k)].significance;
            if (ncalibration > 0) {
                c.energy = polynomial(calibration, ncalibration, c.position);
                c.hasEnergy = std::isfinite(c.energy);
                if (!c.hasEnergy) c.energy = 0;
            }
        }
        if (found) *found = int32_t(m.size());
        if (usedFwhm) *usedFwhm = fwhm;
        return 0;
    } catch (const std::bad_alloc&) {
        return KAP_ANALYSIS_NO_MEMORY;
    }
}

const char* KAPanalysisMessage(int code) {
    static const char* const texts[] = {
        "no error",
        "no channels in the region",
        "the region holds no counts",
        "a count is negative or not a number",
        "an argument is out of range",
        "fewer channels or points than parameters",
        "the fit did not converge",
        "the parameters are not determined by the data",
        "no such calibration source",
        "no peaks match the lines of the source",
        "out of memory",
    };
    static_assert(sizeof texts / sizeof *texts == KAP_ANALYSIS_NO_MEMORY + 1, "one text per code");
    if (code < 0 || code > KAP_ANALYSIS_NO_MEMORY) return "unknown error";
    return texts[code];
}

} // extern "C"
