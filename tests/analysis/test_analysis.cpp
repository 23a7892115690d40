// The analysis module on spectra of known truth, Poisson-sampled with fixed seeds: the model's
// Jacobian, the honesty of the uncertainties (pulls), the search's detection and false-alarm
// rates, calibration from a source's lines, gates, and bad input.
#include "analysis/analysisint.h"
#include "analysis/kapanalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

constexpr double kFwhmPerSigma = 2.3548200450309493;

struct TruePeak {
    double mu, area, fwhm;
};

// Expected counts of channel c (bin [c - 1/2, c + 1/2]): Gaussian peaks integrated over the bin
// on a background given per channel, with an optional step under each peak of `step` per area.
std::vector<double> expected(int n, const std::vector<TruePeak>& peaks,
                             const std::function<double(int)>& background, double step = 0) {
    std::vector<double> e(n);
    for (int c = 0; c < n; ++c) {
        e[c] = background(c);
        for (const TruePeak& p : peaks) {
            const double s = p.fwhm / kFwhmPerSigma;
            auto cdf = [&](double x) {
                return 0.5 * std::erfc(-(x - p.mu) / (std::sqrt(2.0) * s));
            };
            e[c] += p.area * (cdf(c + 0.5) - cdf(c - 0.5));
            e[c] += step * p.area * (1 - cdf(c));
        }
    }
    return e;
}

std::vector<double> sample(const std::vector<double>& mean, std::mt19937_64& rng) {
    std::vector<double> y(mean.size());
    for (size_t i = 0; i < mean.size(); ++i)
        y[i] = double(std::poisson_distribution<long>(mean[i])(rng));
    return y;
}

bool finite(const KAPfitResult& r) {
    for (int k = 0; k < r.npeaks; ++k) {
        const KAPfitPeak& p = r.peaks[k];
        for (const KAPvalue& v : {p.centroid, p.fwhm, p.area, p.height, p.energy, p.fwhmEnergy})
            if (!std::isfinite(v.value) || !std::isfinite(v.sigma)) return false;
    }
    return std::isfinite(r.chi2) && std::isfinite(r.chi2ndf);
}

struct Pulls {
    std::vector<double> v;
    double mean() const {
        double s = 0;
        for (double x : v)
            s += x;
        return s / double(v.size());
    }
    double width() const {
        const double m = mean();
        double s = 0;
        for (double x : v)
            s += (x - m) * (x - m);
        return std::sqrt(s / double(v.size() - 1));
    }
};

// One fit of channels [lo, hi] with npeaks and flags; its code.
int fitOnce(const std::vector<double>& y, int lo, int hi, int npeaks, int flags, KAPfitResult& r) {
    KAPfitOptions o{};
    o.lo = lo;
    o.hi = hi;
    o.npeaks = npeaks;
    o.flags = flags;
    return KAPfitPeaks(y.data(), int32_t(y.size()), &o, &r);
}

} // namespace

// The analytic Jacobian against central differences, for every option of the model.
TEST(Model, JacobianMatchesFiniteDifferences) {
    for (int flags :
         {0, int(KAP_FIT_TAIL), int(KAP_FIT_STEP), KAP_FIT_QUADRATIC | KAP_FIT_OWN_WIDTHS,
          KAP_FIT_TAIL | KAP_FIT_STEP | KAP_FIT_QUADRATIC}) {
        const int npeaks = 2, count = vornanalysis::modelParameters(flags, npeaks);
        std::vector<double> p(count);
        p[0] = 50;
        p[1] = -0.7;
        int at = 2;
        if (flags & KAP_FIT_QUADRATIC) p[at++] = 0.01;
        p[at++] = 97.3, p[at++] = 800, p[at++] = 104.1, p[at++] = 300;
        p[at++] = 2.1;
        if (flags & KAP_FIT_OWN_WIDTHS) p[at++] = 2.6;
        if (flags & KAP_FIT_TAIL) p[at++] = 0.2, p[at++] = 3.0;
        if (flags & KAP_FIT_STEP) p[at++] = 0.004;
        ASSERT_EQ(at, count) << flags;
        std::vector<double> grad(count), a(count), b(count);
        for (double c : {80.0, 95.5, 97.3, 99.0, 104.0, 110.0, 130.0}) {
            vornanalysis::modelAt(flags, npeaks, p.data(), c, 100, grad.data());
            for (int i = 0; i < count; ++i) {
                const double h = 1e-5 * std::max(1.0, std::abs(p[i]));
                a = p, b = p;
                a[i] += h;
                b[i] -= h;
                const double numeric =
                    (vornanalysis::modelAt(flags, npeaks, a.data(), c, 100, nullptr) -
                     vornanalysis::modelAt(flags, npeaks, b.data(), c, 100, nullptr)) /
                    (2 * h);
                EXPECT_NEAR(grad[i], numeric, 1e-5 * std::max(1.0, std::abs(numeric)))
                    << "flags " << flags << " channel " << c << " parameter " << i;
            }
        }
    }
}

// Fitted minus true over the uncertainty, over 200 samples per case, has mean 0 and width 1:
// the uncertainties are right, not only the values.  High counts (least squares), low counts
// (likelihood), and a peak with a step on a falling background.
TEST(Fit, PullsOfAreaAndCentroidAreStandardNormal) {
    struct Case {
        const char* name;
        double area, level, slope, step;
        int flags;
    };
    const Case cases[] = {
        {"high counts", 20000, 600, -3, 0, 0},
        {"low counts", 400, 4, -0.02, 0, 0},
        {"step", 15000, 500, -2, 0.002, KAP_FIT_STEP},
    };
    for (const Case& cs : cases) {
        std::mt19937_64 rng(2026);
        const TruePeak truth{100.3, cs.area, 6.0};
        const auto mean = expected(
            200, {truth}, [&](int c) { return std::max(0.5, cs.level + cs.slope * (c - 100)); },
            cs.step);
        Pulls area, centroid;
        int failed = 0;
        for (int s = 0; s < 200; ++s) {
            const auto y = sample(mean, rng);
            KAPfitResult r;
            if (fitOnce(y, 80, 120, 1, cs.flags, r) != 0) {
                ++failed;
                continue;
            }
            area.v.push_back((r.peaks[0].area.value - truth.area) / r.peaks[0].area.sigma);
            centroid.v.push_back((r.peaks[0].centroid.value - truth.mu) /
                                 r.peaks[0].centroid.sigma);
        }
        EXPECT_LE(failed, 2) << cs.name;
        EXPECT_NEAR(area.mean(), 0, 0.25) << cs.name;
        EXPECT_NEAR(area.width(), 1, 0.15) << cs.name;
        EXPECT_NEAR(centroid.mean(), 0, 0.25) << cs.name;
        EXPECT_NEAR(centroid.width(), 1, 0.15) << cs.name;
    }
}

// A tailed peak: the tail's share and slope are fitted, the area is the whole peak's.
TEST(Fit, TailedPeakKeepsItsArea) {
    std::mt19937_64 rng(7);
    // Truth with a low-energy tail: a Gaussian folded with an exponential, drawn from the
    // model itself at known parameters.
    const double p[] = {200, -0.5, 100, 30000, 2.5, 0.25, 4.0};
    std::vector<double> mean(200);
    for (int c = 0; c < 200; ++c)
        mean[c] = std::max(1.0, vornanalysis::modelAt(KAP_FIT_TAIL, 1, p, c, 100, nullptr));
    Pulls area;
    for (int s = 0; s < 40; ++s) {
        const auto y = sample(mean, rng);
        KAPfitResult r;
        ASSERT_EQ(fitOnce(y, 70, 120, 1, KAP_FIT_TAIL, r), 0) << s;
        area.v.push_back((r.peaks[0].area.value - 30000) / r.peaks[0].area.sigma);
        EXPECT_NEAR(r.tailFraction, 0.25, 5 * r.tailFractionValue.sigma);
    }
    EXPECT_NEAR(area.mean(), 0, 0.5);
    EXPECT_LT(area.width(), 1.5);
}

// Two peaks 1.5 FWHM apart are resolved into two areas within their uncertainties.
TEST(Fit, DoubletIsResolved) {
    std::mt19937_64 rng(11);
    const double fwhm = 5;
    const std::vector<TruePeak> truth{{100, 8000, fwhm}, {100 + 1.5 * fwhm, 5000, fwhm}};
    const auto mean = expected(200, truth, [](int c) { return 300.0 - c; });
    int within = 0;
    for (int s = 0; s < 20; ++s) {
        const auto y = sample(mean, rng);
        KAPfitResult r;
        ASSERT_EQ(fitOnce(y, 85, 125, 2, 0, r), 0);
        ASSERT_EQ(r.npeaks, 2);
        bool ok = true;
        for (int k = 0; k < 2; ++k) {
            ok = ok && std::abs(r.peaks[k].area.value - truth[k].area) < 3 * r.peaks[k].area.sigma;
            ok = ok &&
                 std::abs(r.peaks[k].centroid.value - truth[k].mu) < 3 * r.peaks[k].centroid.sigma;
        }
        within += ok;
    }
    EXPECT_GE(within, 18);
}

// On a flat background of 1000 counts, a peak of 6 sigma expected significance is found in
// nearly every sample; background alone gives a peak in few samples at the same threshold,
// which comes from the statistics (a 5 % chance of a false peak per spectrum).
TEST(Search, FindsSixSigmaPeaksAndNotNoise) {
    const int n = 1024;
    const double fwhm = 6, mu = 500;
    // The area that gives an expected significance of 6 in the search's own statistic.
    auto at = [&](double area) {
        const auto e = expected(n, {{mu, area, fwhm}}, [](int) { return 1000.0; });
        vornanalysis::SecondDifference d;
        vornanalysis::secondDifference(e.data(), n, fwhm, d);
        return d.value[500] / d.sigma[500];
    };
    double area = 1000;
    for (int it = 0; it < 20; ++it)
        area *= 6 / at(area);
    ASSERT_NEAR(at(area), 6, 0.01);
    const auto withPeak = expected(n, {{mu, area, fwhm}}, [](int) { return 1000.0; });
    const std::vector<double> flat(n, 1000.0);
    std::mt19937_64 rng(99);
    int found = 0, falseAlarms = 0;
    KAPcandidate c[16];
    int32_t nc = 0;
    for (int s = 0; s < 100; ++s) {
        auto y = sample(withPeak, rng);
        ASSERT_EQ(KAPfindPeaks(y.data(), n, 0, fwhm, 0, nullptr, 0, c, 16, &nc, nullptr), 0);
        for (int k = 0; k < std::min(nc, 16); ++k)
            if (std::abs(c[k].position - mu) < fwhm) {
                ++found;
                break;
            }
        y = sample(flat, rng);
        ASSERT_EQ(KAPfindPeaks(y.data(), n, 0, fwhm, 0, nullptr, 0, c, 16, &nc, nullptr), 0);
        falseAlarms += nc > 0;
    }
    EXPECT_GE(found, 90);
    EXPECT_LE(falseAlarms, 12);
}

// A Compton edge (a smeared drop) beside a real peak: the peak is found, the edge is not.
TEST(Search, IgnoresComptonEdges) {
    const int n = 600;
    auto continuum = [](int c) {
        const double edge = 0.5 * std::erfc((c - 300) / (std::sqrt(2.0) * 3.0));
        return 200 + 2000 * edge * (1 + 0.001 * c);
    };
    const auto mean = expected(n, {{420, 20000, 7}}, continuum);
    std::mt19937_64 rng(5);
    for (int s = 0; s < 20; ++s) {
        const auto y = sample(mean, rng);
        KAPcandidate c[16];
        int32_t nc = 0;
        double used = 0;
        ASSERT_EQ(KAPfindPeaks(y.data(), n, 0, 0, 0, nullptr, 0, c, 16, &nc, &used), 0);
        ASSERT_GE(nc, 1);
        EXPECT_NEAR(c[0].position, 420, 1);
        EXPECT_NEAR(c[0].fwhm, 7, 2);
        EXPECT_NEAR(used, 7, 2);
        for (int k = 0; k < std::min(nc, 16); ++k)
            EXPECT_GT(std::abs(c[k].position - 300), 15)
                << "sample " << s << ": edge taken for a peak";
    }
}

// SNIP follows the background under a peak; the step option follows the step.
TEST(Background, SnipFollowsTheContinuumUnderPeaks) {
    const int n = 300;
    const auto mean = expected(
        n, {{150, 50000, 6}}, [](int c) { return 500.0 - c; }, 0.002);
    std::vector<double> b(n), bs(n);
    ASSERT_EQ(KAPsnipBackground(mean.data(), n, 6, 0, b.data()), 0);
    ASSERT_EQ(KAPsnipBackground(mean.data(), n, 6, 1, bs.data()), 0);
    for (int c : {50, 100, 250})
        EXPECT_NEAR(b[c], mean[c], 0.02 * mean[c]) << c;
    // Under the peak's top the background lies between the levels on either side.
    EXPECT_LT(b[150], 500 - 140 + 0.002 * 50000 + 5);
    EXPECT_GT(b[150], 500 - 160 - 5);
    EXPECT_NEAR(bs[150], 500 - 150 + 0.002 * 50000 / 2, 15);
}

// From an uncalibrated Eu-152 spectrum: search, match the source's lines, fit each, calibrate;
// every line then lies at its energy within a small fraction of the FWHM.
TEST(Calibration, FromEu152LinesOfAnUncalibratedSpectrum) {
    const double* lines = nullptr;
    const double* intensity = nullptr;
    const int32_t nlines = KAPsourceLines("152-Eu", &lines, &intensity);
    ASSERT_EQ(nlines, 11);
    ASSERT_EQ(KAPsourceLines("eu152", nullptr, nullptr), 11);
    ASSERT_EQ(KAPsourceLines("Xx99", nullptr, nullptr), 0);
    const double gain = 0.37, offset = 4.2; // keV per channel, keV
    const int n = 4096;
    std::vector<TruePeak> truth;
    for (int i = 0; i < nlines; ++i) {
        const double e = lines[i];
        const double fwhmKeV = std::sqrt(1.0 + 0.002 * e);
        truth.push_back({(e - offset) / gain, 4000 * intensity[i], fwhmKeV / gain});
    }
    const auto mean = expected(n, truth, [](int c) { return 30 + 3000.0 * std::exp(-c / 600.0); });
    std::mt19937_64 rng(152);
    const auto y = sample(mean, rng);
    std::vector<KAPcandidate> c(64);
    int32_t nc = 0;
    ASSERT_EQ(KAPfindPeaks(y.data(), n, 0, 0, 0, nullptr, 0, c.data(), 64, &nc, nullptr), 0);
    std::vector<int32_t> match(nlines);
    ASSERT_EQ(KAPmatchLines(c.data(), std::min(nc, 64), lines, nlines, match.data()), 0);
    std::vector<double> centroid, sigma, energy, width;
    for (int i = 0; i < nlines; ++i) {
        if (match[i] < 0) continue;
        const KAPcandidate& k = c[size_t(match[i])];
        EXPECT_NEAR(k.position, truth[size_t(i)].mu, 2) << lines[i];
        KAPfitResult r;
        if (fitOnce(y, int(k.position - 3 * k.fwhm), int(k.position + 3 * k.fwhm), 1, 0, r) != 0)
            continue;
        centroid.push_back(r.peaks[0].centroid.value);
        sigma.push_back(r.peaks[0].centroid.sigma);
        energy.push_back(lines[i]);
        width.push_back(r.peaks[0].fwhm.value);
    }
    ASSERT_GE(centroid.size(), 8u);
    // Channels as x with their uncertainties scaled into energy by the nominal gain.
    std::vector<double> es(sigma.size());
    for (size_t i = 0; i < es.size(); ++i)
        es[i] = sigma[i] * gain;
    double a[3], sa[3];
    std::vector<double> residuals(centroid.size());
    ASSERT_EQ(KAPpolyFit(centroid.data(), energy.data(), es.data(), int32_t(centroid.size()), 1, a,
                         sa, residuals.data()),
              0);
    EXPECT_NEAR(a[1], gain, 5 * sa[1]);
    EXPECT_NEAR(a[0], offset, 5 * sa[0]);
    for (size_t i = 0; i < residuals.size(); ++i)
        EXPECT_LT(std::abs(residuals[i]), 0.1 * width[i] * gain) << energy[i];
    // The energies a fit reports through that calibration.
    KAPfitOptions o{};
    o.lo = int32_t(truth[0].mu - 12);
    o.hi = int32_t(truth[0].mu + 12);
    o.npeaks = 1;
    o.calibration = a;
    o.ncalibration = 2;
    KAPfitResult r;
    ASSERT_EQ(KAPfitPeaks(y.data(), n, &o, &r), 0);
    ASSERT_TRUE(r.peaks[0].hasEnergy);
    EXPECT_NEAR(r.peaks[0].energy.value, lines[0], 3 * r.peaks[0].energy.sigma + 0.05);
    EXPECT_NEAR(r.peaks[0].fwhmEnergy.value, std::sqrt(1.0 + 0.002 * lines[0]), 0.3);

    // The same in one call, with the width calibration.
    KAPcalibration cal;
    ASSERT_EQ(KAPcalibrateLines(y.data(), n, 0, lines, nlines, 1, &cal), 0);
    EXPECT_GE(cal.nlines, 8);
    EXPECT_NEAR(cal.coefficients[1], gain, 5 * cal.sigmas[1]);
    for (int i = 0; i < cal.nlines; ++i)
        EXPECT_LT(std::abs(cal.residuals[i]), 0.1 * cal.peaks[i].fwhmEnergy.value)
            << cal.energies[i];
    ASSERT_EQ(cal.widthOrder, 2);
    for (double e : {200.0, 800.0, 1300.0})
        EXPECT_NEAR(cal.width[0] + e * (cal.width[1] + e * cal.width[2]), std::sqrt(1 + 0.002 * e),
                    0.1);
}

TEST(Calibration, PolynomialRecoversItsCoefficients) {
    const double x[] = {100, 900, 1800, 3000, 4000};
    double y[5];
    for (int i = 0; i < 5; ++i)
        y[i] = 1.5 + 0.5 * x[i] + 2e-6 * x[i] * x[i];
    double a[3], r[5];
    ASSERT_EQ(KAPpolyFit(x, y, nullptr, 5, 2, a, nullptr, r), 0);
    EXPECT_NEAR(a[0], 1.5, 1e-6);
    EXPECT_NEAR(a[1], 0.5, 1e-9);
    EXPECT_NEAR(a[2], 2e-6, 1e-12);
    EXPECT_EQ(KAPpolyFit(x, y, nullptr, 2, 2, a, nullptr, r), KAP_ANALYSIS_TOO_FEW);
    EXPECT_EQ(KAPpolyFit(x, y, nullptr, 5, 3, a, nullptr, r), KAP_ANALYSIS_BAD_ARGUMENT);
    const double same[] = {7, 7, 7};
    EXPECT_EQ(KAPpolyFit(same, y, nullptr, 3, 1, a, nullptr, r), KAP_ANALYSIS_SINGULAR);
}

// Gate on x minus a background gate scaled by width; on y; the total projection.
TEST(Gate, SubtractsScaledBackgroundAndProjects) {
    // 4 x 3 matrix, x fastest.
    const double m[] = {1, 2,  3,  4, //
                        5, 6,  7,  8, //
                        9, 10, 11, 12};
    double out[4], var[4];
    ASSERT_EQ(KAPgate(m, 4, 3, 0, 1, 2, 3, 3, out, var), 0); // x in [1,2] minus 2 * x=3
    EXPECT_DOUBLE_EQ(out[0], 2 + 3 - 2 * 4);
    EXPECT_DOUBLE_EQ(out[2], 10 + 11 - 2 * 12);
    EXPECT_DOUBLE_EQ(var[0], 2 + 3 + 4 * 4);
    ASSERT_EQ(KAPgate(m, 4, 3, 1, 0, 2, 1, 0, out, nullptr), 0); // total projection on x
    EXPECT_DOUBLE_EQ(out[0], 15);
    EXPECT_DOUBLE_EQ(out[3], 24);
    EXPECT_EQ(KAPgate(m, 4, 3, 0, 2, 4, 1, 0, out, nullptr), KAP_ANALYSIS_EMPTY);
    EXPECT_EQ(KAPgate(m, 4, 3, 0, 0, 1, 3, 5, out, nullptr), KAP_ANALYSIS_EMPTY);
    EXPECT_EQ(KAPgate(m, 4, 3, 2, 0, 1, 1, 0, out, nullptr), KAP_ANALYSIS_BAD_ARGUMENT);
}

// Bad input gives its own code and a result without a NaN.
TEST(BadInput, ClearErrorsAndNoNaN) {
    std::vector<double> y(100, 50.0), zeros(100, 0.0);
    y[50] = 400;
    struct Case {
        const char* name;
        std::vector<double> counts;
        int lo, hi, npeaks, expect;
    };
    std::vector<double> negative = y, nan = y;
    negative[40] = -1;
    nan[45] = std::nan("");
    const Case cases[] = {
        {"empty region", y, 60, 50, 1, KAP_ANALYSIS_EMPTY},
        {"region outside", y, 90, 120, 1, KAP_ANALYSIS_EMPTY},
        {"zeros", zeros, 10, 90, 1, KAP_ANALYSIS_NO_COUNTS},
        {"negative count", negative, 30, 70, 1, KAP_ANALYSIS_BAD_COUNTS},
        {"NaN count", nan, 30, 70, 1, KAP_ANALYSIS_BAD_COUNTS},
        {"too few channels", y, 48, 52, 1, KAP_ANALYSIS_TOO_FEW},
        {"too many peaks", y, 30, 70, 17, KAP_ANALYSIS_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        KAPfitResult r;
        EXPECT_EQ(fitOnce(c.counts, c.lo, c.hi, c.npeaks, 0, r), c.expect) << c.name;
        EXPECT_TRUE(finite(r)) << c.name;
        EXPECT_STRNE(KAPanalysisMessage(c.expect), "unknown error");
    }
    KAPcandidate cand[4];
    int32_t nc;
    EXPECT_EQ(KAPfindPeaks(negative.data(), 100, 0, 4, 0, nullptr, 0, cand, 4, &nc, nullptr),
              KAP_ANALYSIS_BAD_COUNTS);
    EXPECT_EQ(KAPfindPeaks(y.data(), 0, 0, 4, 0, nullptr, 0, cand, 4, &nc, nullptr),
              KAP_ANALYSIS_EMPTY);
    std::vector<double> b(100);
    EXPECT_EQ(KAPsnipBackground(y.data(), 100, -1, 0, b.data()), KAP_ANALYSIS_BAD_ARGUMENT);

    // Three peaks asked of flat noise: the fit cannot pin them, and says so.
    std::mt19937_64 rng(3);
    const auto flat = sample(std::vector<double>(100, 5.0), rng);
    KAPfitResult r;
    const int rc = fitOnce(flat, 20, 80, 3, KAP_FIT_TAIL | KAP_FIT_STEP | KAP_FIT_OWN_WIDTHS, r);
    if (rc != 0) {
        EXPECT_TRUE(rc == KAP_ANALYSIS_NO_CONVERGENCE || rc == KAP_ANALYSIS_SINGULAR) << rc;
        EXPECT_EQ(r.converged, 0);
    }
    EXPECT_TRUE(finite(r));
}
