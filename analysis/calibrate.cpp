/*
 * calibrate.cpp -- polynomial calibrations, the built-in calibration sources, and which
 * peaks of a spectrum are which lines of a source.
 */
#include "analysis/analysisint.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

using namespace vornanalysis;

namespace {

/* Energies in keV and emission probabilities per 100 decays of the lines commonly used. */
struct Source {
    // Key compared against the output of sourceKey, so it is lower-case letters followed by the
    // mass number.
    const char* name;
    // Number of used entries in both arrays; entries past n are zero and are never handed out as
    // lines.
    int32_t n;
    double energies[12];
    double intensities[12];
};
// KAPsourceLines returns pointers into this static table, so the arrays stay valid for the
// program's lifetime.
const Source kSources[] = {
    {"co60", 2, {1173.228, 1332.492}, {99.85, 99.98}},
    {"cs137", 1, {661.657}, {85.1}},
    {"eu152",
     11,
     {121.7817, 244.6974, 344.2785, 411.1165, 443.9606, 778.9045, 867.380, 964.057, 1085.837,
      1112.076, 1408.013},
     {28.53, 7.55, 26.59, 2.237, 2.827, 12.93, 4.23, 14.51, 10.11, 13.67, 20.87}},
    {"ba133",
     5,
     {80.9979, 276.3989, 302.8508, 356.0129, 383.8485},
     {32.9, 7.16, 18.34, 62.05, 8.94}},
    {"am241", 2, {26.3446, 59.5409}, {2.4, 35.92}},
    {"na22", 2, {511.0, 1274.537}, {180.7, 99.94}},
    {"k40", 1, {1460.822}, {10.66}},
};

/* "Co60", "co-60" and "60Co" alike: lower case, no hyphen, mass number last. */
std::string sourceKey(const char* name) {
    // Letters and digits are collected separately, so their order in the input does not matter:
    // "60Co" gives letters "co" and digits "60".
    std::string letters, digits;
    // Any character other than a letter, digit, hyphen or space returns an empty key, which no
    // name in kSources equals.
    for (const char* c = name; *c; ++c) {
        if (std::isdigit(static_cast<unsigned char>(*c)))
            digits += *c;
        else if (std::isalpha(static_cast<unsigned char>(*c)))
            letters += char(std::tolower(static_cast<unsigned char>(*c)));
        else if (*c != '-' && *c != ' ')
            return "";
    }
    // For example, "Cs-137" becomes "cs137" and "137 CS" does too.
    return letters + digits;
}

} // namespace

extern "C" {

// Least-squares polynomial of order 1 or 2, weighted by 1/ysigma when ysigma is given;
// coefficients receive order+1 values in rising powers, and sigmas and residuals are optional.
int KAPpolyFit(const double* x, const double* y, const double* ysigma, int32_t n, int32_t order,
               double* coefficients, double* sigmas, double* residuals) {
    if (order < 1 || order > 2 || !coefficients) return KAP_ANALYSIS_BAD_ARGUMENT;
    if (n <= 0 || !x || !y) return KAP_ANALYSIS_EMPTY;
    // A line needs two points and a parabola three.
    if (n < order + 1) return KAP_ANALYSIS_TOO_FEW;
    // A zero, negative or non-finite sigma would give an infinite or meaningless weight, so the
    // whole call is refused.
    for (int32_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i]) || !std::isfinite(y[i]) ||
            (ysigma && !(ysigma[i] > 0 && std::isfinite(ysigma[i]))))
            return KAP_ANALYSIS_BAD_ARGUMENT;
    try {
        /* Powers of x scaled to about 1, so that the columns of an order-2 design over tens of
         * thousands of channels stay comparable. */
        double scale = 0;
        // Scale is the largest |x|; for x up to 16000 the columns 1, x/16000 and (x/16000)^2 all
        // lie in [0, 1].
        for (int32_t i = 0; i < n; ++i)
            scale = std::max(scale, std::abs(x[i]));
        if (scale == 0) scale = 1;
        const int32_t k = order + 1;
        Eigen::MatrixXd a(n, k);
        Eigen::VectorXd b(n);
        for (int32_t i = 0; i < n; ++i) {
            // Each row is multiplied by 1/sigma, so the QR solution minimises the sum of ((y -
            // fit)/sigma)^2.
            const double w = ysigma ? 1 / ysigma[i] : 1;
            for (int32_t j = 0; j < k; ++j)
                a(i, j) = w * std::pow(x[i] / scale, j);
            b[i] = w * y[i];
        }
        // Column-pivoting QR reveals the rank; for example, all x equal gives rank 1 and a
        // singular design.
        Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
        if (qr.rank() < k) return KAP_ANALYSIS_SINGULAR;
        const Eigen::VectorXd c = qr.solve(b);
        // (A^T A)^-1 is the covariance of the scaled coefficients; with real sigmas it is
        // absolute, otherwise it is rescaled by factor below.
        const Eigen::MatrixXd cov = (a.transpose() * a).inverse();
        double chi2 = 0;
        for (int32_t i = 0; i < n; ++i) {
            double fit = 0;
            // Horner's rule on the scaled x with the scaled coefficients gives the fit in the
            // units of y.
            for (int32_t j = k; j-- > 0;)
                fit = fit * (x[i] / scale) + c[j];
            if (residuals) residuals[i] = y[i] - fit;
            const double r = (y[i] - fit) / (ysigma ? ysigma[i] : 1);
            chi2 += r * r;
        }
        /* Without given uncertainties the scatter about the fit is the only measure of them. */
        const double factor = !ysigma && n > k ? chi2 / (n - k) : 1;
        for (int32_t j = 0; j < k; ++j) {
            // The coefficient of x^j in original units is c_j / scale^j: with scale 1000, c1 =
            // 2000 becomes 2 per unit of x, and its sigma is scaled the same way.
            const double s = std::pow(scale, j);
            coefficients[j] = c[j] / s;
            if (sigmas) sigmas[j] = std::sqrt(std::max(cov(j, j) * factor, 0.0)) / s;
            // Checked after writing, so earlier coefficients may already be stored when SINGULAR
            // is returned.
            if (!std::isfinite(coefficients[j])) return KAP_ANALYSIS_SINGULAR;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return KAP_ANALYSIS_NO_MEMORY;
    }
}

// Number of lines of a named source, with pointers to its energies and intensities; 0 for a null
// or unknown name, leaving the outputs untouched.
int32_t KAPsourceLines(const char* source, const double** energies, const double** intensities) {
    if (!source) return 0;
    const std::string key = sourceKey(source);
    for (const Source& s : kSources)
        if (key == s.name) {
            // Either output may be null when only the count is wanted.
            if (energies) *energies = s.energies;
            if (intensities) *intensities = s.intensities;
            return s.n;
        }
    return 0;
}

// Searches for the linear map energy = gain * channel + offset that puts the most lines on
// candidate peaks; match[l] receives the candidate index for line l, or -1.
int KAPmatchLines(const KAPcandidate* c, int32_t nc, const double* lines, int32_t nlines,
                  int32_t* match) {
    if (nlines <= 0 || !lines || !match) return KAP_ANALYSIS_BAD_ARGUMENT;
    // Each entry is reset before its line is validated, so a BAD_ARGUMENT return leaves only the
    // entries up to the bad line at -1.
    for (int32_t i = 0; i < nlines; ++i) {
        match[i] = -1;
        if (!(lines[i] > 0) || !std::isfinite(lines[i])) return KAP_ANALYSIS_BAD_ARGUMENT;
    }
    if (nc <= 0 || !c) return KAP_ANALYSIS_NO_MATCH;
    // The largest line energy scales the offset penalty in score.
    double top = 0;
    for (int32_t i = 0; i < nlines; ++i)
        top = std::max(top, lines[i]);
    try {
        std::vector<int32_t> order(static_cast<size_t>(nc));
        for (int32_t i = 0; i < nc; ++i)
            order[size_t(i)] = i;
        // Only the 25 most significant candidates seed maps, which bounds the seeding to 25*25
        // peak pairs times the line pairs; the matching inside score still searches all nc
        // candidates.
        std::sort(order.begin(), order.end(),
                  [&](int32_t a, int32_t b) { return c[a].significance > c[b].significance; });
        order.resize(std::min<size_t>(order.size(), 25));

        double bestScore = -1e300;
        int32_t bestMatches = 0;
        std::vector<int32_t> trial(static_cast<size_t>(nlines));
        /* The matches of one linear map, and its score: matched lines first, then strong
         * peaks, then an offset near zero. */
        auto score = [&](double gain, double offset) {
            // Rejects maps with a non-positive or non-finite gain, such as those from a candidate
            // at position 0 in the one-line case or from line pairs listed in falling energy.
            if (!(gain > 0) || !std::isfinite(gain) || !std::isfinite(offset)) return;
            int32_t matches = 0;
            double s = 0;
            for (int32_t l = 0; l < nlines; ++l) {
                // The channel where line l would fall under this map.
                const double at = (lines[l] - offset) / gain;
                int32_t best = -1;
                double dist = 1e300;
                for (int32_t i = 0; i < nc; ++i) {
                    const double d = std::abs(c[i].position - at);
                    // The window is twice the candidate's FWHM, at least 2 channels; the nearest
                    // candidate inside it wins, and two lines may take the same candidate.
                    if (d < 2 * std::max(c[i].fwhm, 1.0) && d < dist) {
                        dist = d;
                        best = i;
                    }
                }
                trial[size_t(l)] = best;
                if (best >= 0) {
                    ++matches;
                    // log1p compresses significance, so a few very strong peaks weigh less than
                    // one more matched line.
                    s += std::log1p(std::max(c[best].significance, 0.0));
                }
            }
            // Each match is worth 100, while the offset penalty is capped at 10; with top =
            // 1332.492 the penalty is full at |offset| = 27.65 keV and half that offset costs 5.
            s += 100.0 * matches - 10 * std::min(1.0, std::abs(offset) / (0.02 * top + 1));
            // Strictly greater, so on a tie the earlier map is kept; trial is copied into match
            // only when the score improves.
            if (s > bestScore) {
                bestScore = s;
                bestMatches = matches;
                std::copy(trial.begin(), trial.end(), match);
            }
        };
        // With one line only a map through the origin can be formed: gain = energy / position for
        // each seed.
        if (nlines == 1) {
            for (int32_t i : order)
                score(lines[0] / c[i].position, 0);
        } else {
            for (size_t i = 0; i < order.size(); ++i)
                for (size_t j = 0; j < order.size(); ++j) {
                    const KAPcandidate &a = c[order[i]], &b = c[order[j]];
                    // Peak a lies left of peak b, and line k is assigned to a and line l to b;
                    // when lines[l] < lines[k] the gain is negative and score discards the map.
                    if (!(b.position > a.position)) continue;
                    for (int32_t k = 0; k < nlines; ++k)
                        for (int32_t l = k + 1; l < nlines; ++l) {
                            // Example: 1173.228 and 1332.492 keV on peaks at 2346 and 2664.5 give
                            // gain 159.264/318.5 ≈ 0.5000 keV per channel and an offset of about
                            // 0.13 keV.
                            const double gain = (lines[l] - lines[k]) / (b.position - a.position);
                            score(gain, lines[k] - gain * a.position);
                        }
                }
        }
        // At least two lines must match, or one when only one line is given; otherwise every entry
        // is reset.
        if (bestMatches < std::min<int32_t>(nlines, 2)) {
            std::fill(match, match + nlines, -1);
            return KAP_ANALYSIS_NO_MATCH;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return KAP_ANALYSIS_NO_MEMORY;
    }
}

// Searches for peaks, matches them to the lines, refits each matched peak alone, fits energy
// against centroid, then sets per-peak energies and a polynomial for the width against energy.
int KAPcalibrateLines(const double* counts, int32_t n, int32_t origin, const double* lines,
                      int32_t nlines, int32_t order, KAPcalibration* out) {
    if (!out) return KAP_ANALYSIS_BAD_ARGUMENT;
    *out = KAPcalibration{};
    if (!counts || n <= 0) return KAP_ANALYSIS_EMPTY;
    // Order 0 asks for the order to be chosen from the number of lines that fit.
    if (!lines || nlines <= 0 || nlines > KAP_CALIBRATION_MAX_LINES || order < 0 || order > 2)
        return KAP_ANALYSIS_BAD_ARGUMENT;
    try {
        // Room for at most 256 candidates; nfound may report more than were stored, hence the
        // clamp below.
        std::vector<KAPcandidate> found(256);
        int32_t nfound = 0;
        if (const int rc = KAPfindPeaks(counts, n, origin, 0, 0, nullptr, 0, found.data(),
                                        int32_t(found.size()), &nfound, nullptr))
            return rc;
        nfound = std::min<int32_t>(nfound, int32_t(found.size()));
        if (nfound == 0) return KAP_ANALYSIS_NO_MATCH;
        std::vector<int32_t> match(static_cast<size_t>(nlines));
        if (const int rc = KAPmatchLines(found.data(), nfound, lines, nlines, match.data()))
            return rc;
        std::vector<double> centroid, sigma, energy;
        for (int32_t i = 0; i < nlines; ++i) {
            if (match[size_t(i)] < 0) continue;
            const KAPcandidate& c = found[size_t(match[size_t(i)])];
            // The window is ±3 FWHM, at least ±6 channels, clipped to the spectrum.
            const double reach = 3 * std::max(c.fwhm, 2.0), position = c.position;
            KAPfitOptions o{};
            o.origin = origin;
            o.lo = std::max(origin, int32_t(std::floor(position - reach)));
            o.hi = std::min(origin + n - 1, int32_t(std::ceil(position + reach)));
            o.npeaks = 1;
            o.positions = &position;
            // The starting FWHM is limited to the window width, since KAPfitPeaks refuses a larger
            // one.
            o.fwhm = std::min(c.fwhm, double(o.hi - o.lo + 1));
            KAPfitResult r;
            // A failed fit drops this line; the remaining lines are still used.
            if (KAPfitPeaks(counts, n, &o, &r) != 0) continue;
            out->energies[out->nlines] = lines[i];
            out->peaks[out->nlines++] = r.peaks[0];
            centroid.push_back(r.peaks[0].centroid.value);
            // The 1e-6 floor keeps the later weights finite.
            sigma.push_back(std::max(r.peaks[0].centroid.sigma, 1e-6));
            energy.push_back(lines[i]);
        }
        const int32_t m = out->nlines;
        if (m == 0) return KAP_ANALYSIS_NO_MATCH;
        // Automatic order is 2 with four or more lines, otherwise 1.
        out->order = order > 0 ? order : m >= 4 ? 2 : 1;
        double* a = out->coefficients;
        if (m == 1) {
            out->order = 1;
            // A single line gives a map through the origin: offset and quadratic stay zero from
            // the reset, so 661.657 keV at channel 1323.3 gives a gain of 0.5.
            a[1] = energy[0] / centroid[0];
            out->sigmas[1] = std::abs(a[1]) * sigma[0] / std::abs(centroid[0]);
        } else {
            // For example, an explicit order 2 with only two fitted lines returns TOO_FEW.
            if (m < out->order + 1) return KAP_ANALYSIS_TOO_FEW;
            /* The centroids' uncertainties in energy, through the slope of an unweighted fit;
             * with no more lines than coefficients the weights change nothing. */
            double first[3] = {0, 0, 0};
            // The slope dE/dc of this first pass turns each centroid's sigma in channels into one
            // in energy: slope 0.5 and 0.1 channel give 0.05 keV.
            if (const int rc = KAPpolyFit(centroid.data(), energy.data(), nullptr, m, out->order,
                                          first, nullptr, nullptr))
                return rc;
            std::vector<double> es(static_cast<size_t>(m));
            for (int32_t i = 0; i < m; ++i)
                es[size_t(i)] = std::max(std::abs(first[1] + 2 * first[2] * centroid[size_t(i)]) *
                                             sigma[size_t(i)],
                                         1e-9);
            // The floor of 1e-9 on es keeps every weight positive, as KAPpolyFit requires.
            if (const int rc = KAPpolyFit(centroid.data(), energy.data(),
                                          m > out->order + 1 ? es.data() : nullptr, m, out->order,
                                          a, out->sigmas, out->residuals))
                return rc;
        }
        /* Each line's energy and width by the new calibration, and the widths' polynomial. */
        std::vector<double> widthEnergy(static_cast<size_t>(m));
        for (int32_t i = 0; i < m; ++i) {
            KAPfitPeak& p = out->peaks[i];
            const double c = p.centroid.value, half = p.fwhm.value / 2;
            // Three coefficients also serve order 1, because a[2] stays zero from the reset of
            // out.
            const double slope = std::abs(polynomialSlope(a, 3, c));
            p.hasEnergy = 1;
            p.energy = {polynomial(a, 3, c), slope * p.centroid.sigma};
            // The width in energy is the difference across the half widths, so a curved
            // calibration is taken into account.
            p.fwhmEnergy = {polynomial(a, 3, c + half) - polynomial(a, 3, c - half),
                            slope * p.fwhm.sigma};
            // Residuals are recomputed against the final calibration at the refitted centroids,
            // for every order including the single-line case.
            out->residuals[i] = energy[size_t(i)] - p.energy.value;
            widthEnergy[size_t(i)] = p.fwhmEnergy.value;
        }
        // The width polynomial is quadratic with four or more lines, linear with two or three, and
        // absent with one; a failed fit leaves widthOrder at 0.
        out->widthOrder = m >= 4 ? 2 : m >= 2 ? 1 : 0;
        if (out->widthOrder && KAPpolyFit(energy.data(), widthEnergy.data(), nullptr, m,
                                          out->widthOrder, out->width, nullptr, nullptr) != 0)
            out->widthOrder = 0;
        return 0;
    } catch (const std::bad_alloc&) {
        return KAP_ANALYSIS_NO_MEMORY;
    }
}

// Projects a band of a 2-D matrix stored as counts[y * nx + x] onto the other axis, subtracting a
// background band scaled to the gate's width when bglo <= bghi.
int KAPgate(const double* counts, int32_t nx, int32_t ny, int32_t axis, int32_t lo, int32_t hi,
            int32_t bglo, int32_t bghi, double* out, double* variance) {
    if (!counts || !out || nx <= 0 || ny <= 0) return KAP_ANALYSIS_EMPTY;
    if (axis != 0 && axis != 1) return KAP_ANALYSIS_BAD_ARGUMENT;
    // Axis 0 gates on x and gives ny outputs; axis 1 gates on y and gives nx outputs.
    const int32_t across = axis == 0 ? nx : ny, along = axis == 0 ? ny : nx;
    const bool background = bglo <= bghi;
    if (lo > hi || lo < 0 || hi >= across) return KAP_ANALYSIS_EMPTY;
    if (background && (bglo < 0 || bghi >= across)) return KAP_ANALYSIS_EMPTY;
    if (const int rc = checkCounts(counts, nx * ny)) return rc;
    // For example, a gate of 10 channels and a background band of 20 give scale 0.5.
    const double scale = background ? double(hi - lo + 1) / double(bghi - bglo + 1) : 0;
    auto at = [&](int32_t a, int32_t g) {
        return axis == 0 ? counts[size_t(g) * size_t(nx) + size_t(a)]
                         : counts[size_t(a) * size_t(nx) + size_t(g)];
    };
    for (int32_t g = 0; g < along; ++g) {
        double sum = 0, bg = 0;
        for (int32_t a = lo; a <= hi; ++a)
            sum += at(a, g);
        if (background)
            for (int32_t a = bglo; a <= bghi; ++a)
                bg += at(a, g);
        out[g] = sum - scale * bg;
        // Assumes Poisson counts: var(sum) + scale^2 var(bg), both taken as the sums themselves.
        if (variance) variance[g] = sum + scale * scale * bg;
    }
    return 0;
}

} // extern "C"
