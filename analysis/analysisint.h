/*
 * analysisint.h -- what the analysis sources share and nobody else sees.
 */
#ifndef KAP_ANALYSISINT_H
#define KAP_ANALYSISINT_H

#include "analysis/kapanalysis.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace vornanalysis {

constexpr double kFwhmPerSigma = 2.3548200450309493; /* 2 sqrt(2 ln 2) */

/* KAP_ANALYSIS_BAD_COUNTS when a count is negative, NaN or infinite, else 0. */
int checkCounts(const double* counts, int32_t n);

/* Value of the polynomial with coefficients a[0..n) at x, and its derivative. */
inline double polynomial(const double* a, int32_t n, double x) {
    double v = 0;
    for (int32_t k = n; k-- > 0;)
        v = v * x + a[k];
    return v;
}
inline double polynomialSlope(const double* a, int32_t n, double x) {
    double v = 0;
    for (int32_t k = n; k-- > 1;)
        v = v * x + k * a[k];
    return v;
}

/* Smoothed second difference of counts and its standard deviation per channel (0 where the
 * kernel does not fit), for peaks of the given FWHM. */
struct SecondDifference {
    std::vector<double> kernel; /* taps -half .. +half */
    int32_t half = 0;
    std::vector<double> value, sigma;
};
void secondDifference(const double* counts, int32_t n, double fwhm, SecondDifference& out);

/* The fit model for the tests of its Jacobian: its number of parameters, and its value at
 * channel c with the derivatives by each parameter (grad, when not null). */
int32_t modelParameters(int32_t flags, int32_t npeaks);
double modelAt(int32_t flags, int32_t npeaks, const double* p, double c, double mid, double* grad);

} // namespace vornanalysis

#endif
