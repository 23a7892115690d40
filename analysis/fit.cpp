/*
 * fit.cpp -- fits of peaks in a region: the model, its analytic Jacobian and the weights are
 * ours; the minimiser is Eigen's Levenberg-Marquardt (MINPACK's lmder, maintained in Debian's
 * libeigen3-dev and header-only, so the library gains no run-time dependency).
 */
#include "analysis/analysisint.h"

#include <Eigen/Dense>
#include <unsupported/Eigen/NonLinearOptimization>

#include <algorithm>
#include <cmath>
#include <new>

using namespace vornanalysis;

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrtPi = 1.7724538509055159;
// Dividing the Gaussian by s sqrt(2 pi) gives it unit area, so each amplitude parameter is the
// peak's area.
constexpr double kSqrt2Pi = 2.5066282746310002;

/* Where each parameter lives: background, then centroid and area per peak, then the widths
 * (one, or one per peak), then the tail's fraction and slope, then the step per area. */
struct Layout {
    // Example: quadratic background, two peaks sharing one width, with tail: 0-2 background, 3-4
    // and 5-6 centroid and area, 7 width, 8 tail fraction, 9 tail slope, count 10.
    int32_t nbg = 2, npeaks = 1, nwidths = 1;
    bool tail = false, step = false;
    int32_t mu(int32_t k) const { return nbg + 2 * k; }
    int32_t amp(int32_t k) const { return nbg + 2 * k + 1; }
    // With a shared width every peak maps to the same index, which is why evaluate adds the width
    // gradients with +=.
    int32_t sigma(int32_t k) const { return nbg + 2 * npeaks + (nwidths > 1 ? k : 0); }
    int32_t tailFraction() const { return nbg + 2 * npeaks + nwidths; }
    int32_t tailSlope() const { return tailFraction() + 1; }
    int32_t stepHeight() const { return nbg + 2 * npeaks + nwidths + (tail ? 2 : 0); }
    int32_t count() const { return stepHeight() + (step ? 1 : 0); }
};

/* exp(b^2) erfc(b) for b >= 0, without the overflow of its two factors. */
double erfcx(double b) {
    // Below 10 the direct product does not overflow; above that the asymptotic series (1 - q +
    // 3q^2 - 15q^3) / (b sqrt(pi)) with q = 1/(2b^2) is used.
    if (b < 10) return std::exp(b * b) * std::erfc(b);
    const double q = 1 / (2 * b * b);
    return (1 - q * (1 - 3 * q * (1 - 5 * q))) / (b * kSqrtPi);
}

/* The model at channel c, and when grad is given its derivatives by every parameter; parts,
 * when given, gets the background with the steps, then each peak alone. */
double evaluate(const Layout& L, const double* p, double c, double mid, double* grad,
                double* parts) {
    // The background is a polynomial in the distance from the region's centre mid, so its
    // coefficients stay of comparable size.
    const double x = c - mid;
    double total = p[0] + p[1] * x + (L.nbg > 2 ? p[2] * x * x : 0);
    if (grad) {
        grad[0] = 1;
        grad[1] = x;
        if (L.nbg > 2) grad[2] = x * x;
        // Entries past the background are cleared because shared width, tail and step parameters
        // are accumulated per peak.
        for (int32_t i = L.nbg; i < L.count(); ++i)
            grad[i] = 0;
    }
    double steps = 0;
    // Without a tail, t = 1 only keeps the divisions finite; T is never used.
    const double f = L.tail ? p[L.tailFraction()] : 0, t = L.tail ? p[L.tailSlope()] : 1;
    const double h = L.step ? p[L.stepHeight()] : 0;
    for (int32_t k = 0; k < L.npeaks; ++k) {
        const double mu = p[L.mu(k)], a = p[L.amp(k)], s = p[L.sigma(k)];
        const double u = c - mu;
        const double gauss = std::exp(-u * u / (2 * s * s));
        const double G = gauss / (s * kSqrt2Pi);
        const double dGdmu = G * u / (s * s), dGds = G * (u * u / (s * s * s) - 1 / s);
        double shape = G, dmu = dGdmu, ds = dGds;
        double T = 0, dTdmu = 0, dTds = 0, dTdt = 0;
        if (L.tail) {
            /* Gaussian folded with an exponential on its low side: T = exp(A) erfc(B) / 2t. */
            const double B = u / (kSqrt2 * s) + s / (kSqrt2 * t);
            const double A = u / t + s * s / (2 * t * t);
            // For B > 0, exp(A) erfc(B) = gauss * erfcx(B), since A - B^2 = -u^2/(2s^2); this
            // avoids overflow of exp(A) when t is small.
            const double ee = B > 0 ? gauss * erfcx(B) : std::exp(A) * std::erfc(B);
            T = ee / (2 * t);
            const double E = -gauss / (t * kSqrtPi); /* dT/dB */
            dTdmu = -T / t - E / (kSqrt2 * s);
            dTds = T * s / (t * t) + E * (-u / (kSqrt2 * s * s) + 1 / (kSqrt2 * t));
            dTdt = -T / t + T * (-u / (t * t) - s * s / (t * t * t)) - E * s / (kSqrt2 * t * t);
            // f is the fraction of the area carried by the tail.
            shape = (1 - f) * G + f * T;
            dmu = (1 - f) * dGdmu + f * dTdmu;
            ds = (1 - f) * dGds + f * dTds;
        }
        // The step is 1 well below the centroid and 0 well above it, with a height of h per unit
        // area.
        const double St = L.step ? 0.5 * std::erfc(u / (kSqrt2 * s)) : 0;
        const double peak = a * shape;
        total += peak + h * a * St;
        steps += h * a * St;
        if (parts) parts[1 + k] = peak;
        if (grad) {
            // Area scales both the peak shape and the step, so its derivative is their sum.
            grad[L.amp(k)] = shape + h * St;
            grad[L.mu(k)] = a * dmu + (L.step ? h * a * G : 0);
            // d/ds of the step is G u / s, and d/dmu (in the line above) is +G, both from the
            // derivative of erfc.
            grad[L.sigma(k)] += a * ds + (L.step ? h * a * G * u / s : 0);
            if (L.tail) {
                grad[L.tailFraction()] += a * (T - G);
                grad[L.tailSlope()] += a * f * dTdt;
            }
            if (L.step) grad[L.stepHeight()] += a * St;
        }
    }
    // parts[0] holds the background plus all steps, so the parts add up to the total.
    if (parts) parts[0] = p[0] + p[1] * x + (L.nbg > 2 ? p[2] * x * x : 0) + steps;
    return total;
}

/* Residuals for Eigen's minimiser: (model - counts) / sqrt(counts) for least squares, and
 * for the likelihood the signed square roots of the Poisson deviance of each channel, whose
 * sum of squares is -2 ln of the likelihood ratio. */
struct Residuals {
    using Scalar = double;
    // Member types and sizes required by Eigen's LevenbergMarquardt functor interface.
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;

    const double* y; /* counts of the region */
    int32_t m;       /* its channels */
    // Channel i of the region is index first + i into counts; mid is the centre used by evaluate
    // for the background.
    double first, mid;
    Layout L;
    bool likelihood;
    // Mutable so that the const df can reuse its buffer and operator() can count calls for the
    // result.
    mutable std::vector<double> grad;
    mutable int32_t evaluations = 0;

    int inputs() const { return L.count(); }
    int values() const { return m; }

    /* Residual of one channel and d(residual)/d(model). */
    void residual(double model, double count, double& r, double& dr) const {
        if (!likelihood) {
            // A channel with zero counts is weighted as if it had one, avoiding a division by
            // zero.
            const double w = 1 / std::sqrt(std::max(count, 1.0));
            r = (model - count) * w;
            dr = w;
            return;
        }
        // Flooring the model at 1e-10 keeps the log and the division finite when the model drops
        // to zero or below.
        const double mu = std::max(model, 1e-10);
        // Example: model 4 and count 9 give 2(4 - 9 + 9 ln 2.25) = 4.597, so r = -2.144, negative
        // because the model lies below the count.
        const double dev = 2 * (mu - count + (count > 0 ? count * std::log(count / mu) : 0));
        r = std::sqrt(std::max(dev, 0.0));
        if (mu < count) r = -r;
        // From r^2 = dev, 2r dr = 2(1 - count/mu); near r = 0 the quotient is replaced by its
        // limit 1/sqrt(mu).
        dr = std::abs(r) > 1e-7 ? 2 * (1 - count / mu) / (2 * r) : 1 / std::sqrt(mu);
    }

    // Called by the minimiser for every trial vector; channel c = first + i.
    int operator()(const Eigen::VectorXd& p, Eigen::VectorXd& fvec) const {
        ++evaluations;
        for (int32_t i = 0; i < m; ++i) {
            double r, dr;
            residual(evaluate(L, p.data(), first + i, mid, nullptr, nullptr), y[i], r, dr);
            fvec[i] = r;
        }
        return 0;
    }
    // Chain rule: each Jacobian row is d(residual)/d(model) times the model's gradient.
    int df(const Eigen::VectorXd& p, Eigen::MatrixXd& jac) const {
        grad.resize(size_t(L.count()));
        for (int32_t i = 0; i < m; ++i) {
            double r, dr;
            residual(evaluate(L, p.data(), first + i, mid, grad.data(), nullptr), y[i], r, dr);
            for (int32_t j = 0; j < L.count(); ++j)
                jac(i, j) = dr * grad[size_t(j)];
        }
        return 0;
    }
};

// Maps the option flags to the parameter layout: the quadratic background flag, own widths per
// peak, tail and step.
Layout layoutOf(int32_t flags, int32_t npeaks) {
    Layout L;
    L.nbg = flags & KAP_FIT_QUADRATIC ? 3 : 2;
    L.npeaks = npeaks;
    L.nwidths = flags & KAP_FIT_OWN_WIDTHS ? npeaks : 1;
    L.tail = flags & KAP_FIT_TAIL;
    L.step = flags & KAP_FIT_STEP;
    return L;
}

Layout layoutOf(const KAPfitResult& r) {
    return layoutOf(r.flags, r.npeaks);
}

/* The parameter vector of a result, and back. */
void pack(const KAPfitResult& r, const Layout& L, double* p) {
    for (int32_t i = 0; i < L.nbg; ++i)
        p[i] = r.background[i];
    for (int32_t k = 0; k < L.npeaks; ++k) {
        p[L.mu(k)] = r.mu[k];
        p[L.amp(k)] = r.amp[k];
        p[L.sigma(k)] = r.sigma[k];
    }
    if (L.tail) {
        p[L.tailFraction()] = r.tailFraction;
        p[L.tailSlope()] = r.tailSlope;
    }
    if (L.step) p[L.stepHeight()] = r.stepHeight;
}

// All three background slots are filled, with 0 for an absent quadratic term.
void unpack(const double* p, const Layout& L, KAPfitResult& r) {
    for (int32_t i = 0; i < 3; ++i)
        r.background[i] = i < L.nbg ? p[i] : 0;
    for (int32_t k = 0; k < L.npeaks; ++k) {
        r.mu[k] = p[L.mu(k)];
        r.amp[k] = p[L.amp(k)];
        r.sigma[k] = p[L.sigma(k)];
    }
    r.tailFraction = L.tail ? p[L.tailFraction()] : 0;
    r.tailSlope = L.tail ? p[L.tailSlope()] : 0;
    r.stepHeight = L.step ? p[L.stepHeight()] : 0;
}

// Replaces a NaN or infinity with 0 so that no reported value is non-finite.
double clean(double v) {
    return std::isfinite(v) ? v : 0;
}

/* Starting centroids: those given, else the strongest candidates of a search about the
 * region, else (for peaks still missing) the largest counts above a line through the ends,
 * away from the peaks already placed. */
int startingPeaks(const double* counts, int32_t n, const KAPfitOptions& o, int32_t lo, int32_t hi,
                  std::vector<double>& positions, double& fwhm) {
    const int32_t width = hi - lo + 1;
    // The search covers the region widened by its own width on each side, clipped to the spectrum:
    // lo 100 and hi 119 search 80..139.
    const int32_t a = std::max(0, lo - width), z = std::min(n - 1, hi + width);
    std::vector<KAPcandidate> found(64);
    int32_t nfound = 0;
    double used = o.fwhm;
    // The search is skipped only when both positions and a FWHM are given; otherwise it supplies
    // candidates and an estimated FWHM.
    if (!o.positions || o.fwhm <= 0) {
        if (const int rc =
                KAPfindPeaks(counts + a, z - a + 1, a, o.fwhm > 0 ? o.fwhm : 0, 0, nullptr, 0,
                             found.data(), int32_t(found.size()), &nfound, &used))
            return rc;
        nfound = std::min<int32_t>(nfound, int32_t(found.size()));
    }
    // Given FWHM, or else the search's estimate clamped to [1, width/3]: a region 30 wide allows
    // at most 10.
    fwhm = o.fwhm > 0 ? o.fwhm : std::clamp(used, 1.0, std::max(1.0, width / 3.0));
    const int32_t want = o.npeaks > 0 ? o.npeaks : KAP_FIT_MAX_PEAKS;
    if (o.positions) {
        // Given positions are in spectrum channels; subtracting origin makes them indices into
        // counts.
        for (int32_t k = 0; k < o.npeaks; ++k)
            positions.push_back(o.positions[k] - o.origin);
        return 0;
    }
    // Candidates are taken in the order the search returned them, only those whose channel lies
    // inside the region.
    for (int32_t k = 0; k < nfound && int32_t(positions.size()) < want; ++k)
        if (found[size_t(k)].channel >= lo && found[size_t(k)].channel <= hi)
            positions.push_back(found[size_t(k)].position);
    // In automatic mode with no candidate found, a single peak is fitted.
    if (o.npeaks == 0 && positions.empty()) positions.push_back(-1);
    // -1 marks a slot still to be placed by the scan below.
    while (int32_t(positions.size()) < want && o.npeaks > 0)
        positions.push_back(-1);
    for (double& p : positions) {
        if (p >= 0) continue;
        double best = -1e300;
        int32_t at = (lo + hi) / 2;
        for (int32_t i = lo; i <= hi; ++i) {
            // Excess over a straight line through the two end channels; channels within half a
            // FWHM of a placed peak are skipped, and if none is free the peak goes to the middle.
            const double line =
                counts[lo] + (counts[hi] - counts[lo]) * (i - lo) / std::max(1, width - 1);
            bool free = true;
            for (double q : positions)
                if (q >= 0 && std::abs(q - i) < fwhm / 2) free = false;
            if (free && counts[i] - line > best) {
                best = counts[i] - line;
                at = i;
            }
        }
        p = at;
    }
    // Sorted ascending, so peak k is numbered by position.
    std::sort(positions.begin(), positions.end());
    return 0;
}

/* One fit from the given starting centroids (indices into counts) and FWHM. */
int fitFrom(const double* counts, const KAPfitOptions* o, int32_t lo, int32_t hi, double least,
            const std::vector<double>& positions, double fwhm, KAPfitResult* result) {
    const int32_t m = hi - lo + 1;
    const int32_t npeaks = int32_t(positions.size());
    const Layout L = layoutOf(o->flags, npeaks);
    // More channels than parameters are needed, so at least one degree of freedom is left.
    if (m <= L.count()) return KAP_ANALYSIS_TOO_FEW;

    /* Starting values: a line through the ends of the region, each area from its height. */
    const int32_t ends = std::max(1, std::min(3, m / 4));
    double left = 0, right = 0;
    for (int32_t i = 0; i < ends; ++i) {
        left += counts[lo + i] / ends;
        right += counts[hi - i] / ends;
    }
    const double mid = (lo + hi) / 2.0, sigma = fwhm / kFwhmPerSigma;
    Eigen::VectorXd p = Eigen::VectorXd::Zero(L.count());
    p[0] = (left + right) / 2;
    // Slope of the starting line, taken between the end averages.
    p[1] = m > 1 ? (right - left) / std::max(1.0, double(m - ends)) : 0;
    for (int32_t k = 0; k < npeaks; ++k) {
        const int32_t at = std::clamp(int32_t(std::lround(positions[size_t(k)])), lo, hi);
        // Height above the starting line, with at - mid matching the background's x in evaluate.
        const double height = counts[at] - (p[0] + p[1] * (at - mid));
        p[L.mu(k)] = positions[size_t(k)];
        // Area of a Gaussian of that height, h sigma sqrt(2 pi), with the height floored at 1.
        p[L.amp(k)] = std::max(height, 1.0) * sigma * kSqrt2Pi;
        p[L.sigma(k)] = sigma;
    }
    if (L.tail) {
        // The tail starts at 10% of the area, with a slope of one sigma.
        p[L.tailFraction()] = 0.1;
        p[L.tailSlope()] = sigma;
    }
    if (L.step) p[L.stepHeight()] = 1e-3;

    Residuals fn;
    fn.y = counts + lo;
    fn.m = m;
    fn.first = lo;
    fn.mid = mid;
    fn.L = L;
    // Likelihood when asked for, or by default when the smallest count in the region is below 20,
    // unless least squares is forced: a least count of 5 chooses likelihood.
    fn.likelihood =
        o->flags & KAP_FIT_LIKELIHOOD || (!(o->flags & KAP_FIT_LEAST_SQUARES) && least < 20);
    Eigen::LevenbergMarquardt<Residuals> lm(fn);
    // Budget of evaluations: 100 per parameter, plus 100.
    lm.parameters.maxfev = 100 * (L.count() + 1);
    const auto status = lm.minimize(p);
    using namespace Eigen::LevenbergMarquardtSpace;
    // Every other status from the minimiser counts as converged here.
    bool converged = status != TooManyFunctionEvaluation && status != ImproperInputParameters &&
                     status != UserAsked;

    KAPfitResult& r = *result;
    r.npeaks = npeaks;
    r.lo = o->lo;
    r.hi = o->hi;
    r.flags = o->flags;
    r.likelihood = fn.likelihood;
    r.evaluations = fn.evaluations;
    /* Model quantities are kept in channels of the spectrum. */
    Eigen::VectorXd q = p;
    // Only the centroids are shifted; the background is measured from mid, and KAPfitModel
    // rebuilds that mid from r.lo and r.hi in spectrum channels.
    for (int32_t k = 0; k < npeaks; ++k)
        q[L.mu(k)] += o->origin;
    unpack(q.data(), L, r);

    for (int32_t i = 0; i < L.count(); ++i)
        if (!std::isfinite(p[i])) converged = false;
    for (int32_t k = 0; k < npeaks; ++k)
        if (!(p[L.sigma(k)] > 0) || p[L.sigma(k)] > m) converged = false;
    if (L.tail && !(p[L.tailSlope()] > 0)) converged = false;

    /* Fisher information with the variances the fit assumed: the counts for least
     * squares, the model for the likelihood. */
    Eigen::MatrixXd fisher = Eigen::MatrixXd::Zero(L.count(), L.count());
    Eigen::VectorXd g(L.count());
    double chi2 = 0;
    // Skipped when the fit failed, leaving chi2 at 0.
    for (int32_t i = 0; i < m && converged; ++i) {
        const double f = evaluate(L, p.data(), lo + i, mid, g.data(), nullptr);
        // The assumed variances: the model for the likelihood fit, the counts floored at 1 for
        // least squares.
        const double var = fn.likelihood ? std::max(f, 1e-10) : std::max(counts[lo + i], 1.0);
        fisher.noalias() += g * g.transpose() / var;
        double res, dr;
        fn.residual(f, counts[lo + i], res, dr);
        chi2 += res * res;
    }
    Eigen::MatrixXd cov;
    bool singular = false;
    if (converged) {
        // Full pivoting with threshold 1e-12 treats nearly dependent parameters as not invertible.
        Eigen::FullPivLU<Eigen::MatrixXd> lu(fisher);
        lu.setThreshold(1e-12);
        if (!lu.isInvertible()) {
            singular = true;
        } else {
            cov = lu.inverse();
            for (int32_t i = 0; i < L.count(); ++i)
                if (!(cov(i, i) >= 0) || !std::isfinite(cov(i, i))) singular = true;
        }
    }
    r.converged = converged && !singular;
    r.ndf = m - L.count();
    r.chi2 = clean(chi2);
    r.chi2ndf = r.ndf > 0 ? r.chi2 / r.ndf : 0;
    // Uncertainties exist only after a converged fit with an invertible Fisher matrix; otherwise
    // they are 0.
    auto sd = [&](int32_t i) { return r.converged ? std::sqrt(cov(i, i)) : 0.0; };
    /* Derived quantities' variances through their numerical gradients. */
    auto propagate = [&](auto&& fn2) {
        const double v0 = fn2(q);
        if (!r.converged) return KAPvalue{clean(v0), 0};
        Eigen::VectorXd grad(L.count());
        for (int32_t i = 0; i < L.count(); ++i) {
            const double h = 1e-6 * std::max(1.0, std::abs(q[i]));
            Eigen::VectorXd a = q, b = q;
            a[i] += h;
            b[i] -= h;
            grad[i] = (fn2(a) - fn2(b)) / (2 * h);
        }
        const double var = grad.dot(cov * grad);
        return KAPvalue{clean(v0), clean(std::sqrt(std::max(var, 0.0)))};
    };
    for (int32_t k = 0; k < npeaks; ++k) {
        KAPfitPeak& pk = r.peaks[k];
        pk.centroid = {clean(q[L.mu(k)]), clean(sd(L.mu(k)))};
        pk.area = {clean(q[L.amp(k)]), clean(sd(L.amp(k)))};
        pk.fwhm = {clean(kFwhmPerSigma * q[L.sigma(k)]), clean(kFwhmPerSigma * sd(L.sigma(k)))};
        // Value of this peak's own part at its centroid, in spectrum channels, hence mid + origin.
        pk.height = propagate([&](const Eigen::VectorXd& v) {
            double parts[1 + KAP_FIT_MAX_PEAKS];
            evaluate(L, v.data(), v[L.mu(k)], mid + o->origin, nullptr, parts);
            return parts[1 + k];
        });
        // The calibration maps spectrum channels to energy; energy sigmas come from the slope at
        // the centroid.
        if (o->ncalibration > 0) {
            const double* c = o->calibration;
            const int32_t nc = o->ncalibration;
            const double slope = polynomialSlope(c, nc, pk.centroid.value);
            const double e = polynomial(c, nc, pk.centroid.value);
            const double half = pk.fwhm.value / 2;
            const double we = polynomial(c, nc, pk.centroid.value + half) -
                              polynomial(c, nc, pk.centroid.value - half);
            if (std::isfinite(e) && std::isfinite(we) && std::isfinite(slope)) {
                pk.hasEnergy = 1;
                pk.energy = {e, std::abs(slope) * pk.centroid.sigma};
                pk.fwhmEnergy = {we, std::abs(slope) * pk.fwhm.sigma};
            }
        }
    }
    if (L.tail) {
        r.tailFractionValue = {clean(r.tailFraction), clean(sd(L.tailFraction()))};
        r.tailSlopeValue = {clean(r.tailSlope), clean(sd(L.tailSlope()))};
    }
    if (L.step) r.stepValue = {clean(r.stepHeight), clean(sd(L.stepHeight()))};
    // Values are filled even when NO_CONVERGENCE or SINGULAR is returned, with their uncertainties
    // at 0.
    if (!converged) return KAP_ANALYSIS_NO_CONVERGENCE;
    if (singular) return KAP_ANALYSIS_SINGULAR;
    return 0;
}

} // namespace

namespace vornanalysis {
// Exposes the layout count and the model with its gradient so that tests can check the analytic
// Jacobian.
int32_t modelParameters(int32_t flags, int32_t npeaks) {
    return layoutOf(flags, npeaks).count();
}
double modelAt(int32_t flags, int32_t npeaks, const double* p, double c, double mid, double* grad) {
    return evaluate(layoutOf(flags, npeaks), p, c, mid, grad, nullptr);
}
} // namespace vornanalysis

extern "C" {

// Rebuilds the parameter vector of a result and evaluates the model at spectrum channel c; returns
// 0 for a null result or an out-of-range peak count.
double KAPfitModel(const KAPfitResult* r, double c, double* parts) {
    if (!r || r->npeaks < 1 || r->npeaks > KAP_FIT_MAX_PEAKS) return 0;
    const Layout L = layoutOf(*r);
    // Room for the largest layout: three background terms, two per peak, one width per peak, and
    // three for tail and step.
    double p[3 + 4 * KAP_FIT_MAX_PEAKS + 3];
    pack(*r, L, p);
    return clean(evaluate(L, p, c, (r->lo + r->hi) / 2.0, nullptr, parts));
}

int KAPfitPeaks(const double* counts, int32_t n, const KAPfitOptions* o, KAPfitResult* result) {
    if (!o || !result) return KAP_ANALYSIS_BAD_ARGUMENT;
    *result = KAPfitResult{};
    if (!counts || n <= 0) return KAP_ANALYSIS_EMPTY;
    // The region as indices into counts.
    const int32_t lo = o->lo - o->origin, hi = o->hi - o->origin;
    if (lo > hi || lo < 0 || hi >= n) return KAP_ANALYSIS_EMPTY;
    // Six flag bits are known, least squares and likelihood exclude each other, and a FWHM wider
    // than the region is refused; a FWHM of 0 or less asks for an estimate.
    if (o->npeaks < 0 || o->npeaks > KAP_FIT_MAX_PEAKS || o->flags & ~63 ||
        (o->flags & KAP_FIT_LEAST_SQUARES && o->flags & KAP_FIT_LIKELIHOOD) ||
        !std::isfinite(o->fwhm) || o->fwhm > hi - lo + 1 || o->ncalibration < 0 ||
        (o->ncalibration > 0 && !o->calibration) || (o->positions && o->npeaks == 0))
        return KAP_ANALYSIS_BAD_ARGUMENT;
    // Given centroids must lie in [lo, hi] in spectrum channels; the negated test also rejects
    // NaN.
    if (o->positions)
        for (int32_t k = 0; k < o->npeaks; ++k)
            if (!(o->positions[k] >= o->lo && o->positions[k] <= o->hi))
                return KAP_ANALYSIS_BAD_ARGUMENT;
    if (const int rc = checkCounts(counts + lo, hi - lo + 1)) return rc;
    double total = 0, least = 1e300;
    for (int32_t i = lo; i <= hi; ++i) {
        total += counts[i];
        least = std::min(least, counts[i]);
    }
    // A region with no positive total has nothing to fit.
    if (total <= 0) return KAP_ANALYSIS_NO_COUNTS;
    try {
        std::vector<double> positions;
        double fwhm = 0;
        if (const int rc = startingPeaks(counts, n, *o, lo, hi, positions, fwhm)) return rc;
        int rc = fitFrom(counts, o, lo, hi, least, positions, fwhm, result);
        // Retried only for automatically placed starts with several peaks.
        if ((rc == KAP_ANALYSIS_NO_CONVERGENCE || rc == KAP_ANALYSIS_SINGULAR) && !o->positions &&
            positions.size() > 1) {
            /* A multiplet the search saw as fewer peaks: start again from centroids spread
             * half a FWHM apart about the centre of gravity of the region's counts. */
            double sum = 0, moment = 0;
            for (int32_t i = lo; i <= hi; ++i) {
                sum += counts[i];
                moment += counts[i] * i;
            }
            // sum equals the total already checked positive, so the division is defined.
            const double centre = moment / sum;
            // Example: three peaks, FWHM 4 and centre 50 start at 48, 50 and 52.
            for (size_t k = 0; k < positions.size(); ++k)
                positions[k] =
                    std::clamp(centre + (double(k) - double(positions.size() - 1) / 2) * fwhm / 2,
                               double(lo), double(hi));
            rc = fitFrom(counts, o, lo, hi, least, positions, fwhm, result);
        }
        // Result of the last attempt, with the result filled by that attempt.
        return rc;
    } catch (const std::bad_alloc&) {
        return KAP_ANALYSIS_NO_MEMORY;
    }
}

} // extern "C"
