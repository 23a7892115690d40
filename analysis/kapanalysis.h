/*
 * kapanalysis.h -- peak search, peak fits, calibrations and gates over counts in memory.
 *
 * Every function here is pure: it reads the arrays it is given and writes the ones it is
 * given, keeps no state between calls, does no I/O and may run in any number of threads at
 * once.  Counts are doubles; counts[i] is channel origin + i of the spectrum, and every
 * channel in arguments and results is a channel of the spectrum.  Channel c is the middle of
 * its bin.  Ranges of channels are inclusive: [lo, hi].
 *
 * Every quantity of a result carries its uncertainty (KAPvalue: value and one standard
 * deviation).  Energies are given when a calibration is passed (coefficients a0 a1 ... of
 * E = a0 + a1 c + a2 c^2 ... of the channel c, as a calibration text "poly a0 a1 ..." holds
 * them); otherwise they are 0 and `hasEnergy` is 0.
 *
 * Every function returns 0 or one of the KAP_ANALYSIS_* codes below, and never a NaN or an
 * infinity in a result: a fit that cannot be trusted says so.  KAPanalysisMessage() gives the
 * text of a code.  Nothing throws.
 */
#ifndef KAP_ANALYSIS_H
#define KAP_ANALYSIS_H

#include <stdint.h>

#if defined(__GNUC__)
#define KAP_ANALYSIS_EXPORT __attribute__((visibility("default")))
#else
#define KAP_ANALYSIS_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KAP_ANALYSIS_OK = 0,
    KAP_ANALYSIS_EMPTY = 1,          /* no channels, or a region outside the counts */
    KAP_ANALYSIS_NO_COUNTS = 2,      /* the region holds no counts at all */
    KAP_ANALYSIS_BAD_COUNTS = 3,     /* a negative, NaN or infinite count */
    KAP_ANALYSIS_BAD_ARGUMENT = 4,   /* a width, order, number or option out of range */
    KAP_ANALYSIS_TOO_FEW = 5,        /* fewer channels or points than parameters */
    KAP_ANALYSIS_NO_CONVERGENCE = 6, /* the minimiser stopped without converging */
    KAP_ANALYSIS_SINGULAR = 7,       /* the parameters are not determined by the data */
    KAP_ANALYSIS_UNKNOWN_SOURCE = 8, /* no such calibration source in the table */
    KAP_ANALYSIS_NO_MATCH = 9,       /* no peaks match the lines of the source */
    KAP_ANALYSIS_NO_MEMORY = 10
};

/* A value and its standard deviation. */
typedef struct KAPvalue {
    double value;
    double sigma;
} KAPvalue;

/* --- Background ------------------------------------------------------------------------ */

/* SNIP background of counts[0..n) into background[0..n), for peaks of about `fwhm` channels:
 * the clipping window grows to 1.5 FWHM, over counts compressed by log(log(sqrt(y+1)+1)+1).
 * With `step`, the background under every run of channels well above it becomes a step from
 * its level on the left to its level on the right, in proportion to the net counts passed. */
KAP_ANALYSIS_EXPORT int KAPsnipBackground(const double* counts, int32_t n, double fwhm,
                                          int32_t step, double* background);

/* --- Peak search ------------------------------------------------------------------------ */

typedef struct KAPcandidate {
    int32_t channel;     /* channel of the largest smoothed second difference */
    double position;     /* centre of gravity of the net counts about it, in channels */
    double height;       /* net counts at the channel above the SNIP background */
    double fwhm;         /* FWHM estimated from the half-height points, in channels */
    double significance; /* smoothed second difference over its standard deviation */
    double energy;       /* of `position`, when hasEnergy */
    int32_t hasEnergy;
} KAPcandidate;

/* The threshold the search uses when given none: the significance that noise alone exceeds
 * with a probability of about `alpha` (0.05 when 0 is given) anywhere in n channels, for
 * peaks `fwhm` wide (the expected number of upcrossings of the smoothed second difference). */
KAP_ANALYSIS_EXPORT double KAPsearchThreshold(int32_t n, double fwhm, double alpha);

/* Peaks in counts[0..n): maxima of the second difference of the counts smoothed by a
 * Gaussian of the given FWHM (<= 0: estimated from the strongest peak), whose significance
 * exceeds `threshold` (<= 0: KAPsearchThreshold(n, fwhm, 0)).  Edges (a second difference
 * with one negative lobe only, as a Compton edge gives) are left out.  Writes at most `max`
 * candidates, strongest first, and their number to *found (the number found, even beyond
 * max).  *usedFwhm, when not null, receives the FWHM used. */
KAP_ANALYSIS_EXPORT int KAPfindPeaks(const double* counts, int32_t n, int32_t origin, double fwhm,
                                     double threshold, const double* calibration,
                                     int32_t ncalibration, KAPcandidate* out, int32_t max,
                                     int32_t* found, double* usedFwhm);

/* --- Fits -------------------------------------------------------------------------------- */

#define KAP_FIT_MAX_PEAKS 16

enum {
    KAP_FIT_TAIL = 1,           /* low-energy exponential tail, shared by the peaks */
    KAP_FIT_STEP = 2,           /* smoothed step under every peak, shared height per area */
    KAP_FIT_QUADRATIC = 4,      /* quadratic background instead of linear */
    KAP_FIT_OWN_WIDTHS = 8,     /* each peak its own width instead of one shared */
    KAP_FIT_LEAST_SQUARES = 16, /* least squares weighted by counts, whatever the counts */
    KAP_FIT_LIKELIHOOD = 32     /* Poisson likelihood, whatever the counts */
};

typedef struct KAPfitOptions {
    int32_t origin;          /* channel of counts[0] */
    int32_t lo, hi;          /* region, inclusive */
    int32_t npeaks;          /* 1 to KAP_FIT_MAX_PEAKS; 0: the peaks the search finds */
    const double* positions; /* npeaks starting centroids, or null: from the search */
    double fwhm;             /* starting FWHM in channels, <= 0: from the search */
    int32_t flags;           /* KAP_FIT_* */
    const double* calibration;
    int32_t ncalibration;
} KAPfitOptions;

typedef struct KAPfitPeak {
    KAPvalue centroid, fwhm, area, height; /* channels, channels, counts, counts/channel */
    KAPvalue energy, fwhmEnergy;           /* when hasEnergy */
    int32_t hasEnergy;
} KAPfitPeak;

typedef struct KAPfitResult {
    int32_t npeaks;
    KAPfitPeak peaks[KAP_FIT_MAX_PEAKS];
    double chi2;        /* minimised chi-square, or likelihood-ratio deviance */
    int32_t ndf;        /* channels minus free parameters */
    double chi2ndf;     /* chi2 / ndf */
    int32_t likelihood; /* 1 when the Poisson likelihood was used */
    int32_t converged;
    int32_t evaluations;
    /* The model itself, for KAPfitModel: */
    int32_t lo, hi, flags;
    double background[3];            /* b0 + b1 (c - mid) + b2 (c - mid)^2, mid = (lo+hi)/2 */
    double mu[KAP_FIT_MAX_PEAKS];    /* centroids */
    double sigma[KAP_FIT_MAX_PEAKS]; /* Gaussian sigmas */
    double amp[KAP_FIT_MAX_PEAKS];   /* areas */
    double tailFraction, tailSlope;  /* share of the area in the tail; its slope in channels */
    double stepHeight;               /* step per unit area, counts/channel */
    KAPvalue tailFractionValue, tailSlopeValue, stepValue;
} KAPfitResult;

/* Fits the region of counts[0..n) described by `options` (see KAPfitOptions).  Uses least
 * squares weighted by the counts when every channel of the region holds at least 20 counts,
 * else the Poisson likelihood; the flags can choose.  Uncertainties come from the inverse of
 * the Fisher information at the minimum (not scaled by chi2/ndf).  A fit that did not
 * converge returns KAP_ANALYSIS_NO_CONVERGENCE with its last state in *result. */
KAP_ANALYSIS_EXPORT int KAPfitPeaks(const double* counts, int32_t n, const KAPfitOptions* options,
                                    KAPfitResult* result);

/* The fitted model at channel c: the total, and when `parts` is not null, parts[0] the
 * background (with steps) and parts[1 + k] peak k alone. */
KAP_ANALYSIS_EXPORT double KAPfitModel(const KAPfitResult* result, double c, double* parts);

/* --- Calibration ------------------------------------------------------------------------ */

/* Least-squares polynomial of order 1 or 2 through (x[i], y[i]), weighted by 1/ysigma^2
 * where ysigma is given (null: equal weights), into coefficients[order+1] with their
 * standard deviations (sigmas, may be null; scaled by the scatter when no ysigma), and the
 * residuals y - fit (may be null).  Energy calibrations take centroids as x and energies as
 * y; width calibrations energies as x and FWHMs as y. */
KAP_ANALYSIS_EXPORT int KAPpolyFit(const double* x, const double* y, const double* ysigma,
                                   int32_t n, int32_t order, double* coefficients, double* sigmas,
                                   double* residuals);

/* The lines of a built-in calibration source ("Co60", "Cs137", "Eu152", "Ba133", "Am241",
 * "Na22", "K40"; case and a hyphen ignored): energies in keV and intensities per 100 decays,
 * both sorted by energy.  Returns the number of lines, 0 for an unknown source. */
KAP_ANALYSIS_EXPORT int32_t KAPsourceLines(const char* source, const double** energies,
                                           const double** intensities);

/* Which candidates are which lines: tries every pair of strong candidates against every
 * pair of lines (a single line: through channel 0) and keeps the linear map that matches
 * the most lines within two FWHM, preferring an offset near zero.  match[i] receives the
 * index of the candidate at lines[i], or -1. */
KAP_ANALYSIS_EXPORT int KAPmatchLines(const KAPcandidate* candidates, int32_t ncandidates,
                                      const double* lines, int32_t nlines, int32_t* match);

#define KAP_CALIBRATION_MAX_LINES 32

typedef struct KAPcalibration {
    int32_t order;          /* of the energy calibration, 1 or 2 */
    double coefficients[3]; /* E = c0 + c1 ch + c2 ch^2 */
    double sigmas[3];
    int32_t widthOrder; /* of the width calibration FWHM(E) = w0 + w1 E + w2 E^2; 0: none */
    double width[3];
    int32_t nlines; /* lines found and fitted */
    double energies[KAP_CALIBRATION_MAX_LINES];
    KAPfitPeak peaks[KAP_CALIBRATION_MAX_LINES]; /* energies by the new calibration */
    double residuals[KAP_CALIBRATION_MAX_LINES]; /* energy - calibration(centroid) */
} KAPcalibration;

/* Energy and width calibration of a spectrum from the energies of some of its lines: finds
 * the peaks, matches them to the lines (KAPmatchLines), fits each alone, and fits the
 * polynomials of the centroids (weighted by their uncertainties) and of the widths.  order 0:
 * 2 with four lines or more, else 1; a single line gives a gain through channel 0.  The width
 * calibration needs two lines (order 1) or four (order 2). */
KAP_ANALYSIS_EXPORT int KAPcalibrateLines(const double* counts, int32_t n, int32_t origin,
                                          const double* lines, int32_t nlines, int32_t order,
                                          KAPcalibration* out);

/* --- Gates and projections ----------------------------------------------------------------- */

/* Of a matrix of nx * ny counts, x running fastest (counts[y * nx + x]), channels counted
 * from 0: with axis 0, the sum over x in [lo, hi] for each y, minus the sum over x in [bglo, bghi]
 * scaled by the ratio of the widths, into out[ny]; with axis 1 the same with x and y exchanged,
 * into out[nx].  No background gate: bglo > bghi; the total projection: [0, nx-1] without one.
 * variance[], when not null, gets each output's variance. */
KAP_ANALYSIS_EXPORT int KAPgate(const double* counts, int32_t nx, int32_t ny, int32_t axis,
                                int32_t lo, int32_t hi, int32_t bglo, int32_t bghi, double* out,
                                double* variance);

/* Text of a KAP_ANALYSIS_* code. */
KAP_ANALYSIS_EXPORT const char* KAPanalysisMessage(int code);

#ifdef __cplusplus
}
#endif

#endif
