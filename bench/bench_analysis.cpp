// The analysis module against its two anchors: searching a 16,384-channel spectrum and fitting
// every peak found, against one second; and one single-peak fit, against evaluating its model
// over its region 1,000 times.  Paired rounds of thread CPU time; medians and quartiles.
#include "analysis/kapanalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

namespace {

// Thread CPU time rather than wall time, so time the process spends descheduled counts in neither
// figure.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Spread {
    double median, low, high;
};
// The vector is taken by value, so sorting leaves the caller's list alone; with the default 9
// rounds the indices are 4, 2 and 6, the median and the quartiles around it.
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {v[n / 2], v[n / 4], v[(3 * n) / 4]};
}

// A 16,384-channel spectrum of 40 peaks of growing width on a falling continuum with a
// Compton edge, Poisson-sampled.
std::vector<double> spectrum() {
    // A fixed seed gives every run the same counts, so figures from separate runs compare.
    std::mt19937_64 rng(16384);
    std::vector<double> y(16384);
    for (int c = 0; c < 16384; ++c) {
        // The continuum starts at 810 counts and falls by a factor of e every 3000 channels; a
        // 100-count shelf ends at channel 9000 as the edge.
        double mean = 10 + 800 * std::exp(-c / 3000.0) + (c < 9000 ? 100.0 : 0.0);
        for (int k = 0; k < 40; ++k) {
            // Peaks sit every 400 channels from 300 to 15900, their FWHM growing from 3 to 6.9
            // channels, divided by 2.3548 to give sigma.
            const double mu = 300 + 400.0 * k, s = (3 + k / 10.0) / 2.3548;
            // Dividing by sigma times 2.5066, about the square root of two pi, makes each
            // Gaussian's area its weight of 2000 to 5000 counts.
            mean += (2000 + 500 * (k % 7)) * std::exp(-(c - mu) * (c - mu) / (2 * s * s)) /
                    (s * 2.5066);
        }
        y[size_t(c)] = double(std::poisson_distribution<long>(mean)(rng));
    }
    return y;
}

int searchAndFitAll(const std::vector<double>& y, int& fitted) {
    std::vector<KAPcandidate> c(512);
    int32_t found = 0;
    double fwhm = 0;
    // A nonzero return is taken as a failed search and reports zero peaks found.
    if (KAPfindPeaks(y.data(), int32_t(y.size()), 0, 0, 0, nullptr, 0, c.data(), 512, &found,
                     &fwhm))
        return 0;
    fitted = 0;
    for (int k = 0; k < std::min(found, 512); ++k) {
        // The region reaches three FWHM each side, with FWHM at least 2: a peak of FWHM 4 at 1000
        // fits channels 988 to 1012, clamped to the spectrum below.
        const double reach = 3 * std::max(c[size_t(k)].fwhm, 2.0), at = c[size_t(k)].position;
        KAPfitOptions o{};
        o.lo = std::max(0, int(at - reach));
        o.hi = std::min(16383, int(at + reach));
        o.npeaks = 1;
        o.positions = &at;
        o.fwhm = c[size_t(k)].fwhm;
        KAPfitResult r;
        fitted += KAPfitPeaks(y.data(), 16384, &o, &r) == 0;
    }
    return found;
}

} // namespace

int main(int argc, char** argv) {
    // A count below 3, or one that is not a number, gives 3 rounds, so the quartile indices stay
    // distinct.
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
    const auto y = spectrum();

    std::vector<double> times;
    int found = 0, fitted = 0;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = cpuSeconds();
        found = searchAndFitAll(y, fitted);
        times.push_back(cpuSeconds() - t0);
    }
    const Spread a = spread(times);
    std::printf("search of 16384 channels and a fit of each of its %d peaks (%d converged):\n"
                "  %.3f s [%.3f-%.3f] of CPU, %.2f of the one-second anchor\n",
                found, fitted, a.median, a.low, a.high, a.median / 1.0);

    // One peak on a line, 41 channels: the fit against 1,000 evaluations of its model.
    KAPfitOptions o{};
    o.lo = 4280;
    o.hi = 4320;
    o.npeaks = 1;
    KAPfitResult fit;
    if (KAPfitPeaks(y.data(), 16384, &o, &fit) != 0) {
        std::printf("the single-peak fit failed\n");
        return 1;
    }
    std::vector<double> ratios;
    double sink = 0;
    for (int r = 0; r < rounds; ++r) {
        const int repeats = 200;
        double t0 = cpuSeconds();
        for (int i = 0; i < repeats; ++i) {
            KAPfitResult f;
            KAPfitPeaks(y.data(), 16384, &o, &f);
            sink += f.chi2;
        }
        const double fitTime = (cpuSeconds() - t0) / repeats;
        t0 = cpuSeconds();
        for (int i = 0; i < 1000; ++i)
            for (int c = o.lo; c <= o.hi; ++c)
                sink += KAPfitModel(&fit, c + 1e-9 * i, nullptr);
        const double modelTime = cpuSeconds() - t0;
        ratios.push_back(fitTime / modelTime);
    }
    const Spread b = spread(ratios);
    std::printf("single-peak fit of 41 channels (%d evaluations) against 1000 evaluations of its "
                "model:\n  %.2f [%.2f-%.2f] (ceiling 10)\n",
                fit.evaluations, b.median, b.low, b.high);
    const int failures = (a.median >= 0.5) + (b.median > 10);
    // Testing sink makes its value part of the output, so the timed loops that feed it cannot be
    // dropped.
    std::printf("%d above their ceiling%s\n", failures, sink == 0.5 ? " " : "");
    return failures ? 1 : 0;
}
